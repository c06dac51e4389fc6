// The PEI module's entry: notifications, token 501 from Setup, the board-hook PPI.
#include <gtest/gtest.h>

#include <cstring>

#include "board_detect_pei.h"
#include "board_guids.h"
#include "board_hook_ppi.h"
#include "board_tokens.h"
#include "support/board_fixture.h"

namespace {

class PeiEntryTest : public test::BoardTest {
 protected:
  // Runs the module's entry once inside Firmware() and hands back its status. The token store is
  // activated and its PCD PPI installed before the entry is called, because the entry may already
  // write the Setup token through that PPI.
  EFI_STATUS RunEntry() {
    // Starts as an error, so that a run in which the entry is never reached cannot pass for
    // EFI_SUCCESS.
    EFI_STATUS status = EFI_LOAD_ERROR;
    Firmware([&] {
      boot().tokens.Activate(&boot().machine, "pei");
      boot().pei->InstallPlatformPpi(gPcdPpiGuid, boot().tokens.Ppi(), "platform");
      status = BoardDetectPeiEntry(nullptr, const_cast<const EFI_PEI_SERVICES **>(boot().pei->Services()));
    });
    return status;
  }
};

TEST_F(PeiEntryTest, RegistersThreeNotificationsInOrderAsListsOfTheirOwn) {
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  std::vector<std::string> notified;
  // Other services in the call log are dropped, but the order of the NotifyPpi calls is kept. The
  // comparison covers the whole sequence, so an additional, absent or swapped notification fails.
  for (const auto &c : boot().pei->Calls())
    if (c.service == "NotifyPpi") notified.push_back(c.detail);
  EXPECT_EQ(notified, (std::vector<std::string>{"ipmi-transport", "byte-access", "channel-programming"}));
}

TEST_F(PeiEntryTest, ServicesPointerIsFoundBelowTheIdt) {
  NewBoot();
  Firmware([&] { EXPECT_EQ(GetPeiServicesFromIdt(), const_cast<const EFI_PEI_SERVICES **>(boot().pei->Services())); });
}

struct SetupCase {
  const char *name;
  bool present;
  size_t size;
  // The byte at offset 4062, which is the 4063rd byte of the variable; a variable must hold at
  // least 4063 bytes to contain it.
  uint8_t byte_4062;
  // True where the entry has to set the token to 0xFF, false where the earlier value has to
  // survive.
  bool token_written;
};

class SetupOptionTest : public PeiEntryTest, public ::testing::WithParamInterface<SetupCase> {};

TEST_P(SetupOptionTest, Token501FollowsSetupByte4062) {
  const SetupCase &c = GetParam();
  // The configuration has to be complete before NewBoot(), which builds the boot from it.
  config.setup = {c.present, c.size, c.byte_4062};
  // Differs from both 0xFF and 0, so a token left alone can be told from one that was overwritten
  // with either.
  config.tokens[kTokenSetupOption] = 0x1234;  // the value before this module runs
  NewBoot();
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  // The byte is not copied: 0x01 and 0x80 both give 0xFF, and 0x00 causes no write at all instead
  // of writing 0.
  EXPECT_EQ(boot().tokens.Get(kTokenSetupOption), c.token_written ? 0xFFu : 0x1234u);
  // The board-hook PPI is installed in every case.
  EXPECT_NE(boot().pei->Locate(gBoardHookPpiGuid), nullptr);
}

// The sizes sit on both sides of two limits. 4092 bytes are accepted while 4093 leave the token
// alone although the option byte is 1; 4063 bytes just reach offset 4062, while 4062 bytes end at
// offset 4061.
INSTANTIATE_TEST_SUITE_P(
    Setup, SetupOptionTest,
    ::testing::Values(SetupCase{"absent", false, 4092, 1, false},
                      SetupCase{"byte_one", true, 4092, 0x01, true},
                      SetupCase{"byte_high", true, 4092, 0x80, true},
                      SetupCase{"byte_zero", true, 4092, 0x00, false},
                      SetupCase{"larger_than_buffer", true, 4093, 0x01, false},
                      SetupCase{"just_long_enough", true, 4063, 0x01, true},
                      // Shorter than 4063 bytes: the byte lies outside the data; the buffer is
                      // cleared first, so the token stays.
                      SetupCase{"too_short", true, 4062, 0x01, false}),
    [](const auto &info) { return std::string(info.param.name); });

// The board-hook PPI depends on a pool allocation. Without memory it is simply absent, and the
// entry's status does not tell the caller so.
TEST_F(PeiEntryTest, PoolExhaustedLeavesNoBoardHookPpiButSucceeds) {
  config.faults.pool_exhausted = true;
  NewBoot();
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(boot().pei->Locate(gBoardHookPpiGuid), nullptr);
}

TEST_F(PeiEntryTest, FailingServicesAreIgnored) {
  config.faults.service_status = {{"NotifyPpi", EFI_OUT_OF_RESOURCES},
                                  {"InstallPpi", EFI_OUT_OF_RESOURCES},
                                  {"GetVariable", EFI_DEVICE_ERROR}};
  // With the option on, the failing GetVariable is what keeps the token from being written.
  config.setup.option_byte = 1;
  NewBoot();
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  // No starting value is configured here, so the token must not exist at all afterwards.
  EXPECT_FALSE(boot().tokens.Has(kTokenSetupOption));
}

TEST_F(PeiEntryTest, MissingPcdPpiWritesNothing) {
  config.faults.hidden.insert(gPcdPpiGuid);
  // Gives the entry a reason to write token 501, so that the empty write log below also covers the
  // entry and not just the direct call.
  config.setup.option_byte = 1;
  NewBoot();
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  // SetToken8 returns the value it was given even when there is no PPI to write it through; its
  // result therefore does not prove that a write took place.
  Firmware([&] { EXPECT_EQ(SetToken8(kTokenBoardConfig, 7), 7); });
  EXPECT_TRUE(boot().tokens.Writes().empty());
}

TEST_F(PeiEntryTest, SetToken8WritesThroughThePcdPpiAndReturnsTheValue) {
  // Needed for its side effect: it installs the PCD PPI that SetToken8 writes through.
  RunEntry();
  Firmware([&] { EXPECT_EQ(SetToken8(kTokenRiserConfig, 6), 6); });
  ASSERT_FALSE(boot().tokens.Writes().empty());
  // The last write is examined because the entry may have logged writes of its own before it.
  EXPECT_EQ(boot().tokens.Writes().back().token, kTokenRiserConfig);
  EXPECT_EQ(boot().tokens.Writes().back().bytes, 1u);
  EXPECT_EQ(boot().tokens.Get(kTokenRiserConfig), 6u);
}

TEST_F(PeiEntryTest, BoardHookPpiAnswersTheSameOnEveryCall) {
  RunEntry();
  EFI_PEI_PPI_DESCRIPTOR *descriptor = nullptr;
  // Walks the installed descriptors instead of calling Locate(), because the Flags field is
  // checked as well as the interface.
  for (const auto &p : boot().pei->Ppis())
    if (GuidEquals(p.guid, gBoardHookPpiGuid)) descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(p.descriptor);
  ASSERT_NE(descriptor, nullptr);
  // 0x80000000 marks the last descriptor of a list and 0x10 marks a PPI, so this is a list with a
  // single entry.
  EXPECT_EQ(descriptor->Flags, 0x80000010u);
  auto *hook = static_cast<BOARD_HOOK_PPI *>(descriptor->Ppi);
  EXPECT_EQ(hook->FixedFalse(), FALSE);
  EXPECT_EQ(hook->FixedTrue(), TRUE);
  EXPECT_EQ(hook->Reserved1, nullptr);
  EXPECT_EQ(hook->Reserved2, nullptr);
  for (VOID *e : hook->Reserved5) EXPECT_EQ(e, nullptr);
  int dummy = 0;
  // The first pass gives a null first argument and a valid second one, and the later passes swap
  // them. Identical results show that neither pointer, nor the number of earlier calls, affects
  // the answer.
  for (int call = 0; call < 3; ++call) {
    uint8_t area[8];
    std::memset(area, 0xEE, sizeof area);
    uint8_t flag[3] = {0xEE, 0xEE, 0xEE};
    // The outputs start inside guard bytes of 0xEE. Exactly four bytes may change from area + 2
    // and exactly one at flag + 1; a wider write would destroy a guard on either side.
    EXPECT_EQ(hook->GetFixedConfig(call ? &dummy : nullptr, call ? nullptr : &dummy, area + 2, flag + 1), EFI_SUCCESS);
    const uint8_t expected[8] = {0xEE, 0xEE, 0x3A, 0x1B, 0x01, 0x01, 0xEE, 0xEE};
    EXPECT_EQ(std::memcmp(area, expected, 8), 0);
    EXPECT_EQ(flag[0], 0xEE);
    EXPECT_EQ(flag[1], 1);
    EXPECT_EQ(flag[2], 0xEE);
  }
}

}  // namespace
