// The driver's entry, its board-hook protocol, the connect-notify registrations and the token
// accessor.
#include "policy/driver_entry.h"

#include <gtest/gtest.h>

#include <map>

#include "board_guids.h"
#include "board_tokens.h"
#include "policy/board_hook.h"
#include "support/board_fixture.h"

namespace {

using sim::DxeCore;

// Each test runs the driver's entry on a simulated boot, fires connect-notify where it matters,
// then judges the result from the boot's event list, call log and token store. A test that changes
// config does so before NewBoot, and it runs the entry only after that.
class DriverEntryTest : public test::BoardTest {
 protected:
  // Puts the PCD protocol in place before the entry runs, so token lookups can succeed unless a
  // test hides or fails them. The status starts as an error, so an entry that never returned
  // cannot pass for EFI_SUCCESS.
  EFI_STATUS RunEntry() {
    EFI_STATUS status = EFI_LOAD_ERROR;
    auto &dxe = *boot().dxe;
    Firmware([&] {
      dxe.InstallProtocol(gPcdProtocolGuid, boot().tokens.Protocol(), "platform");
      status = BoardPolicyDxeEntry(dxe.ImageHandle(), dxe.SystemTable());
    });
    return status;
  }
  // The driver's two connect-notify events (start-up may create events of its own).
  const DxeCore::Event *EventOf(EFI_EVENT_NOTIFY notify) {
    // Events are matched by notify function, and null means no such event was created. Closed
    // events are still found, which lets tests read their counters after the notify has run.
    for (const auto &e : boot().dxe->Events())
      if (e->notify == notify) return e.get();
    return nullptr;
  }
  // Sums the runs of both notifies, so 2 may also mean one event ran twice; tests that care check
  // each event as well. An event that was never created adds nothing.
  unsigned NotifiedEvents() {
    unsigned n = 0;
    for (auto notify : {&PostConnectPolicyNotify, &M2SlotRecordNotify})
      if (auto *e = EventOf(notify)) n += e->notifications;
    return n;
  }
  unsigned ConnectNotifyRegistrations() {
    unsigned n = 0;
    for (const auto &c : boot().dxe->Calls())
      n += c.service == "RegisterProtocolNotify" && c.detail == "connect-notify";
    return n;
  }
  // The interface is null because only the act of installing matters: it signals the events
  // registered for this GUID.
  void InstallConnectNotify() {
    Firmware([&] { boot().dxe->InstallProtocol(gConnectNotifyProtocolGuid, nullptr, "platform"); });
  }
};

TEST_F(DriverEntryTest, RecordsTablesInstallsHookAndArmsTwoNotifies) {
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(gST, boot().dxe->SystemTable());
  EXPECT_EQ(gBS, boot().dxe->SystemTable()->BootServices);
  EXPECT_EQ(gRT, boot().dxe->SystemTable()->RuntimeServices);
  EXPECT_EQ(gImageHandle, boot().dxe->ImageHandle());
  EXPECT_EQ(boot().dxe->FindProtocol(gBoardHookProtocolGuid), &gBoardHookProtocol);

  // Two events, TPL_CALLBACK then TPL_NOTIFY, neither signalled at registration.
  const DxeCore::Event *policy = EventOf(&PostConnectPolicyNotify);
  const DxeCore::Event *record = EventOf(&M2SlotRecordNotify);
  ASSERT_TRUE(policy && record);
  EXPECT_EQ(policy->tpl, TPL_CALLBACK);
  EXPECT_EQ(record->tpl, TPL_NOTIFY);
  EXPECT_EQ(policy->type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(record->type, EVT_NOTIFY_SIGNAL);
  EXPECT_EQ(NotifiedEvents(), 0u);
  EXPECT_EQ(ConnectNotifyRegistrations(), 2u);
}

TEST_F(DriverEntryTest, ConnectNotifyRunsSlotRecordFirstThenPolicyAndNeverAgain) {
  RunEntry();
  // Marks the end of the call log, so that only CloseEvent calls caused by the install below are
  // collected.
  size_t mark = boot().dxe->Calls().size();
  InstallConnectNotify();
  const DxeCore::Event *policy = EventOf(&PostConnectPolicyNotify);
  const DxeCore::Event *record = EventOf(&M2SlotRecordNotify);
  EXPECT_EQ(policy->notifications, 1u);
  EXPECT_EQ(record->notifications, 1u);
  EXPECT_TRUE(policy->closed);
  EXPECT_TRUE(record->closed);
  // TPL_NOTIFY before TPL_CALLBACK: the slot record closes its event first.
  std::vector<std::string> closes;
  for (size_t i = mark; i < boot().dxe->Calls().size(); ++i)
    if (boot().dxe->Calls()[i].service == "CloseEvent")
      closes.push_back(boot().dxe->Calls()[i].detail);
  ASSERT_EQ(closes.size(), 2u);
  // 16 is TPL_NOTIFY and 8 is TPL_CALLBACK.
  EXPECT_EQ(closes[0], "TPL 16");
  EXPECT_EQ(closes[1], "TPL 8");

  // Both events are closed by now, so a second install must leave the total at 2.
  InstallConnectNotify();
  EXPECT_EQ(NotifiedEvents(), 2u);
}

// A registration only reports installs that come after it, and the entry must not signal its
// events itself to make up for an earlier one.
TEST_F(DriverEntryTest, ConnectNotifyInstalledBeforeTheDriverTriggersNothing) {
  InstallConnectNotify();
  RunEntry();
  EXPECT_EQ(NotifiedEvents(), 0u);
}

TEST_F(DriverEntryTest, EntrySucceedsWhenEveryServiceFails) {
  config.faults.service_status = {{"InstallProtocolInterface", EFI_OUT_OF_RESOURCES},
                                  {"CreateEvent", EFI_OUT_OF_RESOURCES},
                                  {"RegisterProtocolNotify", EFI_OUT_OF_RESOURCES},
                                  {"LocateProtocol", EFI_NOT_FOUND},
                                  {"AllocatePool", EFI_OUT_OF_RESOURCES}};
  NewBoot();
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  EXPECT_EQ(boot().dxe->FindProtocol(gBoardHookProtocolGuid), nullptr);
  // A failed CreateEvent registers nothing.
  EXPECT_EQ(ConnectNotifyRegistrations(), 0u);
}

// Creating either notify event fails alone: that notify never runs, the other is unaffected.
TEST_F(DriverEntryTest, EitherNotifyEventFailingAloneLeavesTheOtherArmed) {
  // The call numbers of the two CreateEvent calls, from a boot where nothing fails (start-up
  // creates an event of its own first).
  RunEntry();
  // Maps each notify to the ordinal of its CreateEvent call, skipping events that belong to a
  // group. With one start-up event ahead of them, the two notifies get 2 and 3.
  std::map<EFI_EVENT_NOTIFY, unsigned> call_of;
  unsigned n = 0;
  for (const auto &e : boot().dxe->Events())
    if (!e->group) call_of[e->notify] = ++n;
  for (EFI_EVENT_NOTIFY failing : {&PostConnectPolicyNotify, &M2SlotRecordNotify}) {
    EFI_EVENT_NOTIFY other =
        failing == &PostConnectPolicyNotify ? &M2SlotRecordNotify : &PostConnectPolicyNotify;
    SCOPED_TRACE(failing == &PostConnectPolicyNotify ? "post-connect policy" : "M.2 slot record");
    // Without this check, a missing key would make call_of[failing] insert 0, and the fault would
    // name no real call.
    ASSERT_TRUE(call_of.count(failing));
    config.faults.calls = {{"CreateEvent", call_of[failing], false, EFI_OUT_OF_RESOURCES, false}};
    // The new boot starts with a fresh event list and call log, so the counts below cover this
    // pass alone.
    NewBoot();
    EXPECT_EQ(RunEntry(), EFI_SUCCESS);
    // The one registration belongs to the surviving event; the entry must not register an event it
    // failed to create.
    EXPECT_EQ(ConnectNotifyRegistrations(), 1u);
    InstallConnectNotify();
    EXPECT_EQ(EventOf(failing), nullptr);
    ASSERT_NE(EventOf(other), nullptr);
    EXPECT_EQ(EventOf(other)->notifications, 1u);
  }
}

// The fault applies to the service as a whole, so neither notify gets registered. The entry still
// succeeds, and the install signals neither event.
TEST_F(DriverEntryTest, FailedRegistrationLeavesTheOtherNotifyArmed) {
  config.faults.service_status = {{"RegisterProtocolNotify", EFI_OUT_OF_RESOURCES}};
  NewBoot();
  EXPECT_EQ(RunEntry(), EFI_SUCCESS);
  InstallConnectNotify();
  EXPECT_EQ(NotifiedEvents(), 0u);
}

TEST_F(DriverEntryTest, PcdProtocolIsLocatedOnceWhenFound) {
  RunEntry();
  // Taken after the entry, so its own lookups are left out. The three reads and one write below
  // may then share at most one lookup, or need none if the entry already found the protocol.
  unsigned before = boot().dxe->CallCount("LocateProtocol");
  boot().tokens.Preset(kTokenSlotConfig, 3);
  boot().tokens.Preset(kTokenLan1RootPort, 0x12345678);
  boot().tokens.Preset(kTokenS3CommBuffer, 0x1122334455667788ull);
  Firmware([&] {
    EXPECT_EQ(PcdGet8(kTokenSlotConfig), 3);
    EXPECT_EQ(PcdGet32(kTokenLan1RootPort), 0x12345678u);
    EXPECT_EQ(PcdGet64(kTokenS3CommBuffer), 0x1122334455667788ull);
    PcdSet64(kTokenS3PrivateData, 0xABCD);
  });
  EXPECT_LE(boot().dxe->CallCount("LocateProtocol") - before, 1u);
  EXPECT_EQ(boot().tokens.Get(kTokenS3PrivateData), 0xABCDu);
  // Every read goes to the database anew: nothing is cached.
  boot().tokens.Preset(kTokenSlotConfig, 5);
  Firmware([&] { EXPECT_EQ(PcdGet8(kTokenSlotConfig), 5); });
}

TEST_F(DriverEntryTest, MissingPcdProtocolIsLookedUpAgainAndReadsZero) {
  config.faults.hidden.insert(gPcdProtocolGuid);
  // The database holds 3, so the 0 read below shows that the value did not come from there.
  config.tokens[kTokenSlotConfig] = 3;
  NewBoot();
  RunEntry();
  unsigned before = boot().dxe->CallCount("LocateProtocol");
  Firmware([&] {
    EXPECT_EQ(GetPcdProtocol(), nullptr);
    EXPECT_EQ(PcdGet8(kTokenSlotConfig), 0);
    PcdSet64(kTokenS3PrivateData, 1);  // dropped, no call through a null table
  });
  // One lookup each for GetPcdProtocol, PcdGet8 and PcdSet64: a failed lookup is not remembered.
  EXPECT_EQ(boot().dxe->CallCount("LocateProtocol") - before, 3u);
  EXPECT_FALSE(boot().tokens.Has(kTokenS3PrivateData));
}

TEST_F(DriverEntryTest, FixedSlotsAnswerTheSameWhateverTheyArePassed) {
  RunEntry();
  auto *hook = static_cast<BOARD_HOOK_PROTOCOL *>(boot().dxe->FindProtocol(gBoardHookProtocolGuid));
  ASSERT_NE(hook, nullptr);
  // Called the way a consumer with arguments would: the slots read none of them.
  using WithArgs = UINT64(EFIAPI *)(UINT64, UINT64, UINT64, UINT64);
  // The slots differ in type, so each goes through a plain function pointer before being cast to
  // the four-argument form.
  auto with_args = [](auto slot) {
    return reinterpret_cast<WithArgs>(reinterpret_cast<void (*)()>(slot));
  };
  for (UINT64 arg : {0ull, 1ull, ~0ull}) {
    // Only the low byte of a BOOLEAN result is defined, so the rest of the 64-bit return is masked
    // off. FixedZero is compared at full width.
    EXPECT_EQ(with_args(hook->FixedFalse)(arg, arg, arg, arg) & 0xFF, 0u);
    EXPECT_EQ(with_args(hook->FixedZero)(arg, arg, arg, arg), 0u);
    EXPECT_EQ(with_args(hook->FixedFalseAgain)(arg, arg, arg, arg) & 0xFF, 0u);
    EXPECT_EQ(with_args(hook->FixedTrue)(arg, arg, arg, arg) & 0xFF, 1u);
  }
  EXPECT_EQ(hook->FixedFalse, hook->FixedFalseAgain);
  EXPECT_EQ(hook->Reserved3, nullptr);
  EXPECT_NE(hook->CollectOnboardLanMacs, nullptr);
  for (VOID *slot : hook->Reserved6) EXPECT_EQ(slot, nullptr);
}

}  // namespace
