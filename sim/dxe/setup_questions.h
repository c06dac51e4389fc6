// The Setup questions the board policy may suppress, with what each is about as the policy ties
// it to the board: the setup-control service alone knows what a question shows, so this is
// the board's side of it, for the report and for boardsim describe.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct SetupQuestion {
  uint16_t number;
  const char *about;       // a few words, beside its number in the report
  const char *suppressed;  // when the driver suppresses it
};

const std::vector<SetupQuestion> &KnownSetupQuestions();
const SetupQuestion *FindSetupQuestion(uint16_t number);

}  // namespace sim
