// The board configuration readout: readiness exchange with the BMC, the switch and input reads
// on bus 5 and the five tokens decoded from the two input bytes.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include "board_guids.h"
#include "board_tokens.h"
#include "pei/pei_board_test.h"

namespace {

using test::PeiBoardTest;

const std::vector<std::string> kReadoutPpis = {"smbus2", "stall", "ipmi-transport", "byte-access"};
const std::vector<uint8_t> kReadinessRequest = {0x05, 0xE2, 0x01, 0x00};
constexpr uint8_t kUnset = 0xEE;  // what the tokens hold before the readout
const std::vector<uint32_t> kReadoutTokens = {kTokenBoardConfig, kTokenRiserConfig,
                                              kTokenSlotConfig, kTokenChannel2Option,
                                              kTokenChannel4Option};

class ReadoutTest : public PeiBoardTest {
 protected:
  void SetUp() override {
    for (uint32_t t : kReadoutTokens) config.tokens[t] = kUnset;
  }
  // The PPIs installed without the module's notifications, then the callback run once.
  EFI_STATUS Readout(const std::vector<std::string> &ppis = kReadoutPpis) {
    Install(ppis);
    return Run(&BoardConfigReadoutCallback);
  }
  uint64_t Token(uint32_t t) { return boot().tokens.Get(t); }
  // The PPIs the callback looked up through the PEI services, in order.
  std::vector<std::string> Lookups() {
    std::vector<std::string> out;
    for (const auto &c : boot().pei->Calls())
      if (c.service == "LocatePpi") out.push_back(c.detail);
    return out;
  }
};

struct InputRow {
  uint8_t a, b;
  uint8_t token4, token443, token446, token447, token442;
};

class TokensFromInputs : public ReadoutTest, public ::testing::WithParamInterface<InputRow> {};

TEST_P(TokensFromInputs, DecodeBothInputBytes) {
  const InputRow &row = GetParam();
  config.i2c.input_a = {row.a};
  config.i2c.input_b = {row.b};
  EXPECT_EQ(Readout(), EFI_SUCCESS);
  EXPECT_EQ(Token(kTokenBoardConfig), row.token4);
  EXPECT_EQ(Token(kTokenChannel4Option), row.token443);
  EXPECT_EQ(Token(kTokenRiserConfig), row.token446);
  EXPECT_EQ(Token(kTokenSlotConfig), row.token447);
  EXPECT_EQ(Token(kTokenChannel2Option), row.token442);
  // Each token once, in this order, and 8 bits wide.
  EXPECT_EQ(WrittenTokens(),
            (std::vector<uint32_t>{kTokenBoardConfig, kTokenRiserConfig, kTokenSlotConfig,
                                   kTokenChannel2Option, kTokenChannel4Option}));
  for (const auto &w : boot().tokens.Writes()) EXPECT_EQ(w.bytes, 1u) << "token " << w.token;
}

INSTANTIATE_TEST_SUITE_P(
    Rows, TokensFromInputs,
    ::testing::Values(
        // Token 4: A's low nibble reversed; 443: A bit 5 -> bit 0, A bit 4 -> bit 1.
        InputRow{0x01, 0x2B, 8, 0, 3, 5, 0}, InputRow{0x03, 0x2B, 12, 0, 3, 5, 0},
        InputRow{0x05, 0x2B, 10, 0, 3, 5, 0}, InputRow{0x07, 0x2B, 14, 0, 3, 5, 0},
        InputRow{0x0E, 0x2B, 7, 0, 3, 5, 0}, InputRow{0x0F, 0x2B, 15, 0, 3, 5, 0},
        InputRow{0x10, 0x2B, 0, 2, 3, 5, 0}, InputRow{0x20, 0x2B, 0, 1, 3, 5, 0},
        InputRow{0x30, 0x2B, 0, 3, 3, 5, 0}, InputRow{0xC0, 0x2B, 0, 0, 3, 5, 0},
        // 446: B AND 7; 447: (B >> 3) AND 7; 442: B >> 6.
        InputRow{0x00, 0xFF, 0, 0, 7, 7, 3}, InputRow{0x00, 0x18, 0, 0, 0, 3, 0},
        InputRow{0x00, 0x40, 0, 0, 0, 0, 1}),
    [](const auto &info) { return fmt::format("A{:02X}_B{:02X}", info.param.a, info.param.b); });

TEST_F(ReadoutTest, SelectsTheInputsThenReadsBothAndLeavesTheSwitchSelected) {
  config.i2c.input_a = {0x03};
  config.i2c.input_b = {0x18};
  EXPECT_EQ(Readout(), EFI_SUCCESS);
  EXPECT_EQ(Operations(),
            (std::vector<std::string>{
                "byte-access: write bus 5 device 0x71 register 0x00 <- 0x10: EFI_SUCCESS",
                "byte-access: read bus 5 device 0x39 register 0x00 -> 0x03: EFI_SUCCESS",
                "byte-access: read bus 5 device 0x3A register 0x00 -> 0x18: EFI_SUCCESS",
            }));
  EXPECT_EQ(platform().channel_switch.Control(), 0x10);
}

// The PEI module keeps nothing: each token write looks the PCD PPI up again.
TEST_F(ReadoutTest, LooksUpItsPpisInOrderAndThePcdPpiForEveryTokenWrite) {
  EXPECT_EQ(Readout(), EFI_SUCCESS);
  EXPECT_EQ(Lookups(),
            (std::vector<std::string>{"smbus2", "stall", "ipmi-transport", "byte-access", "pcd-ppi",
                                      "pcd-ppi", "pcd-ppi", "pcd-ppi", "pcd-ppi"}));
}

// How the BMC answers the readiness request, and what the exchange makes of it.
struct ReadinessRow {
  const char *name;
  unsigned ready_after;
  bool never_ready;
  bool empty_while_not_ready;
  bool size_counts_completion_code;
  unsigned requests;
  unsigned stalls;
};

class Readiness : public ReadoutTest, public ::testing::WithParamInterface<ReadinessRow> {};

TEST_P(Readiness, RetriesUntilAnsweredAndReadsTheInputsEitherWay) {
  const ReadinessRow &row = GetParam();
  config.bmc.ready_after = row.ready_after;
  config.bmc.never_ready = row.never_ready;
  config.bmc.empty_while_not_ready = row.empty_while_not_ready;
  config.bmc.size_counts_completion_code = row.size_counts_completion_code;
  config.i2c.input_a = {0x07};
  config.i2c.input_b = {0x2B};
  EXPECT_EQ(Readout(), EFI_SUCCESS);

  const auto &exchanges = platform().ipmi.Exchanges();
  ASSERT_EQ(exchanges.size(), row.requests);
  for (const auto &x : exchanges) {
    SCOPED_TRACE(x.number);
    EXPECT_EQ(x.netfn, 0x06);
    EXPECT_EQ(x.lun, 0x00);
    EXPECT_EQ(x.command, 0x52);
    EXPECT_EQ(x.request, kReadinessRequest);
    // The full room on every attempt, whatever the previous one left in the size.
    EXPECT_EQ(x.capacity, 10u);
  }
  EXPECT_EQ(Stalls(100000), row.stalls);
  EXPECT_EQ(AllStalls(), row.stalls);
  // Each stall follows its unanswered attempt: the next request, or the switch write after the
  // tenth, comes 100 ms later; an answered attempt is followed at once by the switch write.
  constexpr uint64_t kStallNs = 100000000;
  ASSERT_FALSE(platform().byte_access.Operations().empty());
  for (size_t i = 0; i < exchanges.size(); ++i) {
    SCOPED_TRACE(fmt::format("after request {}", i + 1));
    bool last = i + 1 == exchanges.size();
    uint64_t next = last ? platform().byte_access.Operations()[0].ns : exchanges[i + 1].start_ns;
    bool stalled = !last || row.stalls == row.requests;
    if (stalled) {
      EXPECT_GE(next - exchanges[i].end_ns, kStallNs);
    } else {
      EXPECT_LT(next - exchanges[i].end_ns, kStallNs);
    }
  }
  // The exchange never stops the readout.
  EXPECT_EQ(Token(kTokenBoardConfig), 14u);
  EXPECT_EQ(Token(kTokenSlotConfig), 5u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, Readiness,
    ::testing::Values(ReadinessRow{"ReadyAtOnce", 0, false, false, false, 1, 0},
                      ReadinessRow{"ReadyAfterThreeErrors", 3, false, false, false, 4, 3},
                      // An empty first answer must not shrink the room of the second request.
                      ReadinessRow{"ReadyAfterAnEmptyAnswer", 1, false, true, false, 2, 1},
                      ReadinessRow{"NeverReady", 0, true, false, false, 10, 10},
                      // A transport that counts the completion code answers with 2 bytes: never 1.
                      ReadinessRow{"SizeWithCompletionCode", 0, false, false, true, 10, 10}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(ReadoutTest, NeverReadyBmcCostsTenStallsOfVirtualTime) {
  config.bmc.never_ready = true;
  Install(kReadoutPpis);
  uint64_t start = boot().machine.NowNs();
  Run(&BoardConfigReadoutCallback);
  EXPECT_GE(boot().machine.NowNs() - start, 10 * 100000000ull);
}

// A transport that reports a failure yet leaves a response size of 1: the attempt is not an
// answer, so the readout tries ten times with a stall after each.
unsigned g_failed_sends = 0;
EFI_STATUS EFIAPI FailWithSizeOne(IPMI_TRANSPORT_PPI *, UINT8, UINT8, UINT8, UINT8 *, UINT32,
                                  UINT8 *, UINT8 *size) {
  ++g_failed_sends;
  *size = 1;
  return EFI_DEVICE_ERROR;
}

TEST_F(ReadoutTest, AFailedAttemptIsNoAnswerWhateverSizeItLeaves) {
  static IPMI_TRANSPORT_PPI failing{{nullptr, nullptr, nullptr}, &FailWithSizeOne};
  g_failed_sends = 0;
  Install({"smbus2", "stall", "byte-access"});
  boot().pei->InstallPlatformPpi(gIpmiTransportPpiGuid, &failing, "test");
  EXPECT_EQ(Run(&BoardConfigReadoutCallback), EFI_SUCCESS);
  EXPECT_EQ(g_failed_sends, 10u);
  EXPECT_EQ(Stalls(100000), 10u);
  EXPECT_NE(Token(kTokenBoardConfig), kUnset);  // the readout goes on all the same
}

// Each PPI the readout needs, missing in turn.
struct MissingRow {
  const char *missing;
  unsigned requests;                 // readiness requests made before the callback gave up
  std::vector<std::string> located;  // PPI lookups, in order, up to the missing one
};

class MissingPpi : public ReadoutTest, public ::testing::WithParamInterface<MissingRow> {};

TEST_P(MissingPpi, EndsBeforeAnyBusOperationWithoutWritingTokens) {
  std::vector<std::string> ppis;
  for (const auto &name : kReadoutPpis)
    if (name != GetParam().missing) ppis.push_back(name);
  EXPECT_EQ(Readout(ppis), EFI_NOT_FOUND);
  EXPECT_EQ(Lookups(), GetParam().located);
  EXPECT_EQ(platform().ipmi.Exchanges().size(), GetParam().requests);
  EXPECT_TRUE(platform().byte_access.Operations().empty());
  EXPECT_TRUE(boot().tokens.Writes().empty());
  EXPECT_EQ(AllStalls(), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, MissingPpi,
    ::testing::Values(MissingRow{"smbus2", 0, {"smbus2"}},
                      MissingRow{"stall", 0, {"smbus2", "stall"}},
                      MissingRow{"ipmi-transport", 0, {"smbus2", "stall", "ipmi-transport"}},
                      MissingRow{
                          "byte-access", 1, {"smbus2", "stall", "ipmi-transport", "byte-access"}}),
    [](const auto &info) {
      std::string name = info.param.missing;
      for (auto &c : name)
        if (c == '-') c = '_';
      return name;
    });

TEST_F(ReadoutTest, FailedReadOfInputASkipsTokens4And443Only) {
  config.i2c.input_a = {0x3F};
  config.i2c.input_b = {0xFF};
  config.i2c.fail_read = {0x39};
  EXPECT_EQ(Readout(), EFI_SUCCESS);
  EXPECT_EQ(WrittenTokens(),
            (std::vector<uint32_t>{kTokenRiserConfig, kTokenSlotConfig, kTokenChannel2Option}));
  EXPECT_EQ(Token(kTokenBoardConfig), kUnset);
  EXPECT_EQ(Token(kTokenChannel4Option), kUnset);
  EXPECT_EQ(Token(kTokenRiserConfig), 7u);
  EXPECT_EQ(Token(kTokenSlotConfig), 7u);
  EXPECT_EQ(Token(kTokenChannel2Option), 3u);
}

TEST_F(ReadoutTest, FailedReadOfInputBEndsWithItsStatusAfterToken4) {
  config.i2c.input_a = {0x3F};
  config.i2c.fail_read = {0x3A};
  EXPECT_EQ(Readout(), EFI_DEVICE_ERROR);
  EXPECT_EQ(WrittenTokens(), (std::vector<uint32_t>{kTokenBoardConfig}));
  EXPECT_EQ(Token(kTokenBoardConfig), 15u);
  EXPECT_EQ(Token(kTokenChannel4Option), kUnset);  // held back until B is read
}

TEST_F(ReadoutTest, FailedSwitchWriteEndsBeforeAnyRead) {
  config.i2c.fail_write = {0x71};
  EXPECT_EQ(Readout(), EFI_DEVICE_ERROR);
  ASSERT_EQ(platform().byte_access.Operations().size(), 1u);
  EXPECT_TRUE(platform().byte_access.Operations()[0].write);
  EXPECT_TRUE(boot().tokens.Writes().empty());
}

TEST_F(ReadoutTest, InputsDoNotAnswerUnlessTheSwitchSelectsTheirChannel) {
  Install(kReadoutPpis);
  UINT8 value = 0x55;
  EXPECT_EQ(platform().byte_access.ReadByte(5, 0x39, 0x00, &value), EFI_DEVICE_ERROR);
  EXPECT_EQ(platform().byte_access.WriteByte(5, 0x71, 0x00, 0x01), EFI_SUCCESS);
  EXPECT_EQ(platform().byte_access.ReadByte(5, 0x3A, 0x00, &value), EFI_DEVICE_ERROR);
  EXPECT_EQ(platform().byte_access.WriteByte(5, 0x71, 0x00, 0x10), EFI_SUCCESS);
  EXPECT_EQ(platform().byte_access.ReadByte(5, 0x3A, 0x00, &value), EFI_SUCCESS);
  EXPECT_EQ(value, config.i2c.input_b[0]);
}

// Through the PEI core: the readout needs the IPMI transport, which may come later.
TEST_F(ReadoutTest, ByteAccessBeforeIpmiTransportReadsOnlyWhenInstalledAgain) {
  config.i2c.input_b = {0x18};  // token 447 = 3
  NewBoot();
  RunEntry();
  Install({"smbus2", "stall", "byte-access"});
  EXPECT_TRUE(platform().byte_access.Operations().empty());
  EXPECT_TRUE(boot().tokens.Writes().empty());
  Install({"ipmi-transport"});  // the register programming runs; the readout does not
  EXPECT_EQ(platform().ipmi.Exchanges().size(), 10u);
  EXPECT_TRUE(boot().tokens.Writes().empty());
  Install({"byte-access"});
  EXPECT_EQ(platform().ipmi.Exchanges().size(), 11u);
  EXPECT_EQ(Token(kTokenSlotConfig), 3u);
}

}  // namespace
