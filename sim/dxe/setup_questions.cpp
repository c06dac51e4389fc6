/*
 * Holds a fixed table that pairs Setup question numbers with descriptive text, and looks entries
 * up by number. The conditions are strings for people to read: nothing here evaluates a token or a
 * LAN port.
 */
#include "sim/dxe/setup_questions.h"

namespace sim {

namespace {
constexpr const char *kRiser = "riser configuration";
constexpr const char *kRiserWhen = "token 446 is 3 or 6";
}  // namespace

const std::vector<SetupQuestion> &KnownSetupQuestions() {
  // Built on the first call and kept until the program ends, so the pointers that
  // FindSetupQuestion returns into it stay valid.
  static const std::vector<SetupQuestion> questions = {
      {1779, "board option", "token 445 is not 1"},
      {1783, "slot configuration", "token 447 is neither 3 nor 6"},
      {1819, "LAN port 1, Intel option ROM",
       "LAN port 1 is absent, or its controller has a ROM of its own or is not on the Intel "
       "option-ROM list"},
      {1820, "LAN port 1, no option ROM",
       "LAN port 1's controller has a ROM of its own or is on the Intel option-ROM list"},
      {1821, "LAN port 1, the controller's own option ROM",
       "LAN port 1's controller has no ROM of its own"},
      {1823, "LAN port 2", "LAN port 2 is absent"},
      {1825, "LAN port 3", "LAN port 3 is absent"},
      {1827, "LAN port 4", "LAN port 4 is absent"},
      {1840, kRiser, "token 446 is 3 or 6, or token 447 is 6"},
      {1842, kRiser, kRiserWhen},
      {1844, kRiser, kRiserWhen},
      {1846, kRiser, kRiserWhen},
      {1848, kRiser, kRiserWhen},
      {1850, kRiser, "token 446 is 3 or 6, or token 447 is 5"},
      {1852, kRiser, "token 446 is 3 or 6, or token 447 is 5"},
  };
  return questions;
}

const SetupQuestion *FindSetupQuestion(uint16_t number) {
  // The first match wins: 1823 gives the entry for LAN port 2, while 1824 is not listed and gives
  // nullptr.
  for (const auto &q : KnownSetupQuestions())
    if (q.number == number) return &q;
  return nullptr;
}

}  // namespace sim
