// The text report names what it shows: each token and each suppressed Setup question beside its
// number, from the tables boardsim describe prints; and how each boot ended.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <utility>

#include "sim/boardfile/board_document.h"
#include "sim/boot/boot.h"
#include "sim/dxe/setup_questions.h"
#include "sim/pcd/token_table.h"
#include "sim/report/report_text.h"
#include "sim/report/time_text.h"

namespace {

// The times the text report writes in integers read as fmt writes the double: every nanosecond
// of stretches with every remainder, the ties and the carries into the milliseconds and into a
// digit more, and times where the double runs short of digits.
TEST(MillisecondsText, WritesWhatFmtWritesOfTheDouble) {
  auto fmt_text = [](uint64_t ns) { return fmt::format("{:.3f} ms", ns / 1e6); };
  for (auto [from, to] : {std::pair<uint64_t, uint64_t>{0, 100'000},
                          {999'000, 1'001'000},
                          {9'999'000, 10'001'000}})
    for (uint64_t ns = from; ns < to; ++ns)
      if (sim::MillisecondsText(ns) != fmt_text(ns)) {
        ADD_FAILURE() << ns << " ns: " << sim::MillisecondsText(ns) << " against " << fmt_text(ns);
        break;
      }
  for (uint64_t ns :
       {999'999'999'999ull, (1ull << 40) - 1, 1ull << 40, 1'234'567'890'123'456ull, ~0ull})
    EXPECT_EQ(sim::MillisecondsText(ns), fmt_text(ns)) << ns;
}

std::string TextOf(const std::vector<std::string> &settings) {
  sim::BoardDocument board = sim::BoardDocument::Default();
  for (const auto &s : settings) board.Assign(s);
  return sim::RenderReport(sim::RunBoard(board.Build(), {.trace = false}).report);
}

// Over every board option the policy reads, and LAN port 1 with each kind of controller, every
// question suppressed is one of the table's, named beside its number; and every question of the
// table is suppressed by one of these boards, so that none is there by mistake.
TEST(ReportNames, EverySuppressedQuestionIsNamed) {
  std::vector<std::vector<std::string>> boards;
  for (unsigned b445 : {0u, 1u})
    for (unsigned b446 = 0; b446 < 8; ++b446)
      for (unsigned b447 = 0; b447 < 8; ++b447)
        boards.push_back({"tokens.445=" + std::to_string(b445),
                          // the readout writes 446 and 447 from input byte B
                          "i2c.input_b=" + std::to_string(b446 | b447 << 3)});
  boards.push_back({"pcie.functions.\"02:00.0\".id=0xFFFFFFFF"});   // absent
  boards.push_back({"pcie.functions.\"02:00.0\".rom=0xFE000000"});  // a ROM of its own
  boards.push_back({"pcie.functions.\"02:00.0\".id=0x16D814E4"});   // not on the Intel list
  boards.push_back(
      {"pcie.functions.\"43:00.1\".id=0xFFFFFFFF", "pcie.functions.\"43:00.0\".id=0xFFFFFFFF",
       "pcie.functions.\"84:00.0\".id=0xFFFFFFFF", "pcie.functions.\"84:00.1\".id=0xFFFFFFFF",
       "pcie.functions.\"84:00.2\".id=0xFFFFFFFF", "pcie.functions.\"c5:00.0\".id=0xFFFFFFFF",
       "pcie.functions.\"c5:00.1\".id=0xFFFFFFFF", "pcie.functions.\"c5:00.2\".id=0xFFFFFFFF",
       "pcie.functions.\"c5:00.3\".id=0xFFFFFFFF"});
  std::set<unsigned> suppressed;
  for (const auto &settings : boards) {
    SCOPED_TRACE(testing::PrintToString(settings));
    std::string text = TextOf(settings);
    size_t at = text.find("  suppressed Setup questions");
    ASSERT_NE(at, std::string::npos);
    for (size_t line = text.find("\n    Setup:", at); line != std::string::npos;
         line = text.find("\n    Setup:", line + 1)) {
      unsigned number = std::stoul(text.substr(line + 11, 4));
      const sim::SetupQuestion *q = sim::FindSetupQuestion(static_cast<uint16_t>(number));
      ASSERT_NE(q, nullptr) << "question " << number << " is not in the table";
      EXPECT_EQ(text.substr(line + 5, text.find('\n', line + 1) - line - 5),
                "Setup:" + std::to_string(number) + "  " + q->about);
      suppressed.insert(number);
    }
  }
  for (const auto &q : sim::KnownSetupQuestions())
    EXPECT_TRUE(suppressed.count(q.number)) << "question " << q.number << " is never suppressed";
}

TEST(ReportNames, TokensAndTheEndOfEachBoot) {
  std::string text = TextOf({});
  for (const auto &t : sim::KnownTokens()) {
    std::string number = fmt::format("\n    {:>4} = ", t.number);
    size_t at = text.find(number);
    ASSERT_NE(at, std::string::npos) << "token " << t.number << " is not listed";
    std::string line = text.substr(at + 1, text.find('\n', at + 1) - at - 1);
    EXPECT_TRUE(line.ends_with(std::string(" ") + t.name)) << line;
  }
  EXPECT_NE(text.find("\nboot 0: completed after 1009.534 ms\n"), std::string::npos);
  text = TextOf({"board.max_boots=8", "tokens.4=12", "pcie.functions.\"02:00.0\".id=0xFFFFFFFF"});
  EXPECT_NE(text.find("\nboot 0: ended by reset (0x06 written to port 0xCF9) after "),
            std::string::npos);
}

}  // namespace
