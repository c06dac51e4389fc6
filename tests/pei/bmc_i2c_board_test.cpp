// Boards as files and whole boots: the [bmc] and [i2c] sections, board inputs that change from
// boot to boot, and what the report shows of them.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "board_tokens.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"
#include "sim/report/report_text.h"

namespace {

// Read from the source tree: a path built from __FILE__ is relative to the build directory when
// the compiler cache rewrites paths, and the tests run elsewhere.
std::string DefaultBoardText() {
  std::ifstream in(std::filesystem::path(BOARD_SOURCE_DIR) / "boards/default.toml");
  std::stringstream text;
  // A file that did not open adds no characters, so the caller gets an empty string and must check
  // for it.
  text << in.rdbuf();
  return text.str();
}

// Runs one boot and returns its report. The caller owns the persistent state and passes the same
// object to successive calls to model several boots of one board; the index tells the boot which
// of the per-boot inputs to use.
nlohmann::json BootOnce(const sim::BoardConfig &config, sim::PersistentState &persistent,
                        unsigned index) {
  // The driver's globals outlive a Boot object within this process, so they are reset before the
  // next one is built; otherwise values from an earlier boot could leak into this one.
  sim::RestoreDriverGlobals();
  sim::Boot boot(config, persistent, index);
  boot.Run();
  return sim::ReportOfBoot(boot);
}

TEST(BmcI2cBoardFile, ReadsTheBmcAndI2cSections) {
  sim::BoardConfig c = sim::ParseBoardText(R"(
[bmc]
ready_after = 4
never_ready = true
not_ready_answer = "empty"
response_size = "completion-code"
fail_requests = [3, 10]
[i2c]
input_a = [0x03, 0x0A]
input_b = [0x18]
fail_read = [0x39]
fail_write = [0x71]
)",
                                           "test.toml");
  EXPECT_EQ(c.bmc.ready_after, 4u);
  EXPECT_TRUE(c.bmc.never_ready);
  // The two string settings become flags: "empty" sets this one, and "completion-code" sets the
  // next.
  EXPECT_TRUE(c.bmc.empty_while_not_ready);
  EXPECT_TRUE(c.bmc.size_counts_completion_code);
  EXPECT_EQ(c.bmc.fail_requests, (std::set<unsigned>{3, 10}));
  // The inputs are vectors because position matters, one byte per boot, while the failure lists
  // are sets, where order and duplicates carry no meaning.
  EXPECT_EQ(c.i2c.input_a, (std::vector<uint8_t>{0x03, 0x0A}));
  EXPECT_EQ(c.i2c.input_b, (std::vector<uint8_t>{0x18}));
  EXPECT_EQ(c.i2c.fail_read, (std::set<uint8_t>{0x39}));
  EXPECT_EQ(c.i2c.fail_write, (std::set<uint8_t>{0x71}));
}

TEST(BmcI2cBoardFile, ErrorsNameTheLineAndTheKey) {
  // Each row pairs a board text with the start of its error message. The rows cover an unknown
  // word, a wrong type, a request number of 0, an empty list, a value above one byte, an address
  // above 7 bits and an unknown key. The blank line in the input_a row shows that empty lines
  // count towards the line number.
  const std::vector<std::pair<std::string, std::string>> rows = {
      {"[bmc]\nresponse_size = \"bytes\"\n", "test.toml:2: bmc.response_size"},
      {"[bmc]\nnot_ready_answer = 1\n", "test.toml:2: bmc.not_ready_answer"},
      {"[bmc]\nfail_requests = [0]\n", "test.toml:2: bmc.fail_requests"},
      {"[i2c]\n\ninput_a = []\n", "test.toml:3: i2c.input_a"},
      {"[i2c]\ninput_b = [256]\n", "test.toml:2: i2c.input_b"},
      {"[i2c]\nfail_read = [0x80]\n", "test.toml:2: i2c.fail_read"},
      {"[i2c]\ninput_c = [1]\n", "test.toml:2: i2c.input_c"},
  };
  for (const auto &[text, where] : rows) {
    SCOPED_TRACE(text);
    try {
      sim::ParseBoardText(text, "test.toml");
      // This records the failure without leaving the loop, so the remaining rows are still tried.
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardFileError &e) {
      // Searching backwards from position 0 can only match at the start, so this is a prefix test
      // and the rest of the message stays free.
      EXPECT_EQ(std::string(e.what()).rfind(where, 0), 0u) << e.what();
    }
  }
}

TEST(BmcI2cBoard, DefaultBoardGivesTheNicCheckAndTheSlotRecordTokens) {
  std::string text = DefaultBoardText();
  ASSERT_FALSE(text.empty()) << "boards/default.toml not found";
  sim::BoardConfig config = sim::ParseBoardText(text, "default.toml");
  sim::PersistentState persistent;
  nlohmann::json report = BootOnce(config, persistent, 0);
  // Token 4 is input A's low nibble with its bits reversed, so 12 (1100) stands for a nibble of 3
  // (0011).
  EXPECT_EQ(report["tokens"]["4"], 12);
  EXPECT_EQ(report["tokens"]["447"], 3);
  const auto &exchanges = report["bmc_i2c"]["bmc"]["exchanges"];
  // The default BMC is up from the start: the ten register rows, then one readiness request.
  ASSERT_EQ(exchanges.size(), 11u);
  for (size_t i = 0; i < 10; ++i) EXPECT_EQ(exchanges[i]["status"], "EFI_SUCCESS") << i;
  EXPECT_EQ(exchanges[10]["request"], "05 E2 01 00");
  EXPECT_EQ(exchanges[10]["status"], "EFI_SUCCESS");
  ASSERT_EQ(report["bmc_i2c"]["callbacks"].size(), 3u);
  EXPECT_EQ(report["bmc_i2c"]["callbacks"][0]["callback"], "DeviceProgrammingCallback");
  // One second in nanoseconds, as a lower bound only, so further time spent in the callback does
  // not fail the test.
  EXPECT_GE(report["bmc_i2c"]["callbacks"][0]["took_ns"].get<uint64_t>(), 1000000000u);
}

// A board whose inputs change between boots: each boot reads its own bytes (the last repeats),
// so the tokens and with them the DXE side's policy differ.
TEST(BmcI2cBoard, InputsChangingFromBootToBootGiveDifferentTokensAndPolicy) {
  sim::BoardConfig config;
  config.i2c.input_a = {0x03, 0x0A};  // token 4: 12, then 5
  config.i2c.input_b = {0x18, 0x2B};  // token 447: 3, then 5; token 446: 0, then 3
  sim::PersistentState persistent;
  // The boots entry starts as an explicit empty array so that each report can be appended to it.
  nlohmann::json report = {{"board", {{"name", "changing inputs"}, {"source", "test"}}},
                           {"boots", nlohmann::json::array()}};
  // Three boots with only two bytes per input: the third has none of its own and must reuse the
  // second's. All three share one persistent state.
  for (unsigned index : {0u, 1u, 2u})
    report["boots"].push_back(BootOnce(config, persistent, index));

  const auto &boots = report["boots"];
  EXPECT_EQ(boots[0]["tokens"]["4"], 12);
  EXPECT_EQ(boots[0]["tokens"]["447"], 3);
  EXPECT_EQ(boots[0]["tokens"]["446"], 0);
  // 0x0A has the low nibble 1010, reversed 0101 = 5. From B = 0x2B, token 447 is (0x2B >> 3) AND 7
  // = 5 and token 446 is 0x2B AND 7 = 3.
  EXPECT_EQ(boots[1]["tokens"]["4"], 5);
  EXPECT_EQ(boots[1]["tokens"]["447"], 5);
  EXPECT_EQ(boots[1]["tokens"]["446"], 3);
  for (const char *token : {"4", "442", "443", "446", "447"})  // the last inputs repeat
    EXPECT_EQ(boots[2]["tokens"][token], boots[1]["tokens"][token]) << token;
  EXPECT_EQ(boots[1]["bmc_i2c"]["board_inputs"]["a"], "0x0A");

  std::string text = sim::RenderReport(report);
  size_t second = text.find("\nboot 1:");
  ASSERT_NE(second, std::string::npos);
  // The second part runs to the end of the text, so it also holds boot 2. That boot repeats boot
  // 1's inputs, and the check below for an absent slot record covers both.
  std::string first_boot = text.substr(0, second), second_boot = text.substr(second);
  EXPECT_NE(first_boot.find("board inputs: A = 0x03, B = 0x18"), std::string::npos);
  EXPECT_NE(first_boot.find("DXE: NIC presence check"), std::string::npos);
  EXPECT_NE(first_boot.find("DXE: M.2 slot record"), std::string::npos);
  EXPECT_NE(second_boot.find("board inputs: A = 0x0A, B = 0x2B"), std::string::npos);
  EXPECT_NE(second_boot.find("DXE: changed MAC collection"), std::string::npos);
  EXPECT_NE(second_boot.find("DXE: suppresses questions 1840-1852"), std::string::npos);
  // The "DXE: " prefix keeps this from matching the "DXE: no M.2 slot record" line that is
  // expected next.
  EXPECT_EQ(second_boot.find("DXE: M.2 slot record"), std::string::npos);
  EXPECT_NE(second_boot.find("DXE: no M.2 slot record"), std::string::npos);
}

TEST(BmcI2cBoard, ReportListsEveryOperationOfTheBoardDetection) {
  sim::BoardConfig config;
  sim::PersistentState persistent;
  std::string text = sim::RenderReport(
      {{"board", {{"name", "b"}, {"source", "t"}}}, {"boots", {BootOnce(config, persistent, 0)}}});
  // Each fragment is searched for on its own, so their order in the report is not checked here.
  // The request ending in 74 8D shows up again decoded, as 0x74<-0x8D on the private bus. The
  // switch ends at 0x00 because the channel programming releases it after the readout had selected
  // 0x10.
  for (const char *line :
       {"BMC, I2C and channel programming", "DeviceProgrammingCallback",
        "BoardConfigReadoutCallback", "ChannelProgrammingCallback",
        "[01 60 00 74 8D] room 10 -> EFI_SUCCESS",
        "[05 E2 01 00] room 10 -> EFI_SUCCESS size 1 [00]",
        "private bus 0 device 0x80: 0x74<-0x8D 0x68<-0x5C 0x6B<-0x4A 0x6D<-0x80 0x40<-0x97",
        "write bus 5 device 0x71 register 0x00 <- 0x10: EFI_SUCCESS",
        "ProgramChannel bus 0x05 switch 0xE2 channel 0x04 block 2 count 5 token 443 = 0",
        "channel switch left at 0x00"})
    EXPECT_NE(text.find(line), std::string::npos) << line;
}

}  // namespace
