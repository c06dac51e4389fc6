// The channel programming hand-off: what the SMBus, the channel services and the switch see, in
// order, with every PPI present and with each one missing; and which token values the channel
// services find depending on whether the readout ran first.
#include <gtest/gtest.h>

#include <cstring>

#include "board_guids.h"
#include "board_tokens.h"
#include "pei/pei_board_test.h"

namespace {

using test::PeiBoardTest;

const std::string kSmbusWrite =
    "smbus2: Execute device 0x74 command 0x00 write byte length 1 data [00]";
const std::string kBind2 =
    "channel-settings: BindChannel bus 0x05 switch 0xE2 channel 0x02 token 442";
const std::string kBind4 =
    "channel-settings: BindChannel bus 0x05 switch 0xE2 channel 0x04 token 443";
const std::string kFill = "channel-settings: FillSettings first, second and third block";
const std::string kProgram2 =
    "channel-programming: ProgramChannel bus 0x05 switch 0xE2 channel 0x02 block 1 count 5";
const std::string kProgram4 =
    "channel-programming: ProgramChannel bus 0x05 switch 0xE2 channel 0x04 block 2 count 5";
const std::string kRelease =
    "byte-access: write bus 5 device 0x71 register 0x00 <- 0x00: EFI_SUCCESS";
const std::vector<std::string> kAllLookups = {"smbus2", "byte-access", "channel-settings",
                                              "channel-programming"};

struct HandOffRow {
  const char *name;
  const char *missing;  // "" for none
  std::vector<std::string> operations;
  std::vector<std::string> located;  // PPI lookups, in order
};

class HandOff : public PeiBoardTest, public ::testing::WithParamInterface<HandOffRow> {
 protected:
  // Drops what the programming call read from the token: the order is checked here, the token
  // values below.
  static std::string WithoutTokenRead(std::string text) {
    size_t at = text.find(" token ");
    if (text.find("ProgramChannel") != std::string::npos && at != std::string::npos)
      text.resize(at);
    return text;
  }
};

TEST_P(HandOff, CallsTheServicesInOrder) {
  std::vector<std::string> ppis;
  for (const char *name : {"smbus2", "byte-access", "channel-settings", "channel-programming"})
    if (std::string(name) != GetParam().missing) ppis.push_back(name);
  Install(ppis);
  EXPECT_EQ(Run(&ChannelProgrammingCallback), EFI_SUCCESS);
  std::vector<std::string> seen;
  for (const auto &op : Operations()) seen.push_back(WithoutTokenRead(op));
  EXPECT_EQ(seen, GetParam().operations);
  // The byte-access PPI is looked up before the channel settings, whether or not either is there.
  std::vector<std::string> located;
  for (const auto &c : boot().pei->Calls())
    if (c.service == "LocatePpi") located.push_back(c.detail);
  EXPECT_EQ(located, GetParam().located);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandOff,
    ::testing::Values(HandOffRow{"AllPresent",
                                 "",
                                 {kSmbusWrite, kBind2, kBind4, kFill, kProgram2, kProgram4,
                                  kRelease},
                                 kAllLookups},
                      HandOffRow{"NoSmbus", "smbus2", {}, {"smbus2"}},
                      HandOffRow{"NoChannelSettings",
                                 "channel-settings",
                                 {kSmbusWrite},
                                 {"smbus2", "byte-access", "channel-settings"}},
                      HandOffRow{"NoChannelProgramming",
                                 "channel-programming",
                                 {kSmbusWrite, kBind2, kBind4, kFill, kRelease},
                                 kAllLookups},
                      HandOffRow{"NoByteAccess",
                                 "byte-access",
                                 {kSmbusWrite, kBind2, kBind4, kFill, kProgram2, kProgram4},
                                 kAllLookups}),
    [](const auto &info) { return std::string(info.param.name); });

TEST_F(HandOff, SmbusWriteIsOneByteZeroWithoutPec) {
  Install({"smbus2"});
  Run(&ChannelProgrammingCallback);
  ASSERT_EQ(platform().smbus.Executions().size(), 1u);
  const auto &e = platform().smbus.Executions()[0];
  EXPECT_EQ(e.address, 0x74);
  EXPECT_EQ(e.command, 0x00u);
  EXPECT_EQ(e.operation, EfiSmbusWriteByte);
  EXPECT_FALSE(e.pec);
  EXPECT_EQ(e.length, 1u);
  EXPECT_EQ(e.data, std::vector<uint8_t>{0x00});
}

// The SMBus service is handed the whole address word: the bits beside the 7-bit address are
// zero, whatever the stack held before. A service of our own sees the word as passed.
UINTN gSmbusAddressWord = 0;

EFI_STATUS EFIAPI RecordAddressWord(const EFI_PEI_SMBUS2_PPI *, EFI_SMBUS_DEVICE_ADDRESS Address,
                                    EFI_SMBUS_DEVICE_COMMAND, EFI_SMBUS_OPERATION, BOOLEAN, UINTN *,
                                    VOID *) {
  std::memcpy(&gSmbusAddressWord, &Address, sizeof(gSmbusAddressWord));
  return EFI_SUCCESS;
}

__attribute__((noinline)) void LeaveStackDirty() {
  volatile uint8_t bytes[16384];
  for (auto &b : bytes) b = 0xA5;
}

TEST_F(HandOff, SmbusAddressWordHoldsOnlyTheAddress) {
  static_assert(sizeof(EFI_SMBUS_DEVICE_ADDRESS) == sizeof(UINTN));
  static EFI_PEI_SMBUS2_PPI smbus = {};
  smbus.Execute = &RecordAddressWord;
  gSmbusAddressWord = 0xDEAD;
  EnsurePcdPpi();
  Firmware([&] { boot().pei->InstallPlatformPpi(gEfiPeiSmbus2PpiGuid, &smbus, "test"); });
  Firmware([&] {
    LeaveStackDirty();
    ChannelProgrammingCallback(Services(), nullptr, nullptr);
  });
  EXPECT_EQ(gSmbusAddressWord, 0x74u);
}

// Through the PEI core, in the platform's order. The services read the bound tokens when they
// program, so they see the readout's values only if the byte-access PPI came first.
struct OrderRow {
  const char *name;
  std::vector<std::string> order;
  bool tokens_written_before;
  uint8_t token442, token443;  // as the channel programming read them
  uint8_t switch_left;
};

class HandOffOrder : public PeiBoardTest, public ::testing::WithParamInterface<OrderRow> {};

TEST_P(HandOffOrder, ChannelServicesSeeTheTokensAsTheyStandWhenTheyProgram) {
  config.tokens[kTokenChannel2Option] = 0;
  config.tokens[kTokenChannel4Option] = 0;
  config.i2c.input_a = {0x10};  // token 443 = 2
  config.i2c.input_b = {0xC0};  // token 442 = 3
  RunEntry();
  Install(GetParam().order);
  std::vector<sim::ChannelServices::Call> programs;
  for (const auto &c : platform().channels.Calls())
    if (c.operation == "ProgramChannel") programs.push_back(c);
  ASSERT_EQ(programs.size(), 2u);
  EXPECT_EQ(programs[0].token, kTokenChannel2Option);
  EXPECT_EQ(programs[0].token_value, GetParam().token442);
  EXPECT_EQ(programs[0].token_written, GetParam().tokens_written_before);
  EXPECT_EQ(programs[1].token, kTokenChannel4Option);
  EXPECT_EQ(programs[1].token_value, GetParam().token443);
  EXPECT_EQ(programs[1].token_written, GetParam().tokens_written_before);
  // Either way the readout ran and the tokens end up decoded from the inputs.
  EXPECT_EQ(boot().tokens.Get(kTokenChannel2Option), 3u);
  EXPECT_EQ(boot().tokens.Get(kTokenChannel4Option), 2u);
  EXPECT_EQ(platform().channel_switch.Control(), GetParam().switch_left);
}

INSTANTIATE_TEST_SUITE_P(
    Rows, HandOffOrder,
    ::testing::Values(OrderRow{"ReadoutFirst",
                               {"smbus2", "stall", "ipmi-transport", "byte-access",
                                "channel-settings", "channel-programming"},
                               true,
                               3,
                               2,
                               0x00},
                      // The hand-off runs on the preset values and, without the byte-access PPI
                      // yet, cannot release the switch; the readout's selection then stays.
                      OrderRow{"ChannelProgrammingFirst",
                               {"smbus2", "stall", "ipmi-transport", "channel-settings",
                                "channel-programming", "byte-access"},
                               false,
                               0,
                               0,
                               0x10}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace

namespace {

// PPIs already installed when the module registers: the callbacks run at registration, in the
// order of registration, whatever order the PPIs came in.
TEST_F(HandOff, AlreadyInstalledPpisRunTheCallbacksAtRegistrationInOrder) {
  Install({"channel-programming", "channel-settings", "byte-access", "ipmi-transport", "stall",
           "smbus2"});
  EXPECT_TRUE(boot().pei->NotifyRuns().empty());
  RunEntry();
  std::vector<EFI_PEIM_NOTIFY_ENTRY_POINT> ran;
  for (const auto &run : boot().pei->NotifyRuns()) ran.push_back(run.notify);
  EXPECT_EQ(ran, (std::vector<EFI_PEIM_NOTIFY_ENTRY_POINT>{&DeviceProgrammingCallback,
                                                           &BoardConfigReadoutCallback,
                                                           &ChannelProgrammingCallback}));
  // So the hand-off sees the readout's tokens and releases the switch last.
  EXPECT_TRUE(platform().channels.Calls().back().token_written);
  EXPECT_EQ(platform().channel_switch.Control(), 0x00);
}

}  // namespace
