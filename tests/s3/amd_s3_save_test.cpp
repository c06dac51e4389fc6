// The S3 save kit in the release build: constructor, boot-script lock, the close at
// ready-to-boot and each failure with its halt code.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "support/s3_fixture.h"

namespace {

using test::HaltCodes;

class AmdS3SaveTest : public test::S3Test {};

TEST_F(AmdS3SaveTest, SharedRecordIsUsedAsItIs) {
  Ready();
  auto *existing = boot().machine.Memory().Allocate(16);
  // A nonzero token means that a record already exists. The constructor must adopt its address and
  // create nothing: no allocation, no events and no token write. Presetting the token does not
  // count as a write.
  boot().tokens.Preset(kTokenS3PrivateData, reinterpret_cast<uintptr_t>(existing));
  // Taken after the setup, so that the comparison at the end covers the constructor's port
  // accesses alone.
  size_t io_before = boot().machine.io_accesses;
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  EXPECT_EQ(mAmdS3LibPrivateData, existing);
  EXPECT_TRUE(boot().dxe->Pool().empty());
  EXPECT_EQ(boot().dxe->CallCount("CreateEvent"), 0u);
  EXPECT_EQ(boot().dxe->CallCount("CreateEventEx"), 0u);
  EXPECT_TRUE(boot().tokens.Writes().empty());
  EXPECT_EQ(boot().machine.io_accesses, io_before);  // nothing printed, no halt
}

TEST_F(AmdS3SaveTest, NewRecordFromRuntimePoolInToken584) {
  Ready();
  EXPECT_EQ(Construct(), EFI_SUCCESS);
  ASSERT_NE(Record(), nullptr);
  EXPECT_EQ(Record(), mAmdS3LibPrivateData);
  ASSERT_EQ(boot().dxe->Pool().size(), 1u);
  // Runtime services memory is kept after boot services end, unlike boot services memory, so the
  // record can outlive the boot phase.
  EXPECT_EQ(boot().dxe->Pool()[0].type, EfiRuntimeServicesData);
  EXPECT_EQ(boot().dxe->Pool()[0].size, 16u);
  const uint8_t zero[16] = {};
  // The record must start zeroed, because its locked and closed flags are read as state later on.
  EXPECT_EQ(std::memcmp(Record(), zero, 16), 0);
  EXPECT_TRUE(HaltCodes(boot()).empty());
}

TEST_F(AmdS3SaveTest, NewRecordArmsTheLockAndCloseEventsInOrder) {
  Ready();
  // Remembers how many calls the setup made, so that only those of the constructor are compared.
  size_t from = boot().dxe->Calls().size();
  Construct();
  std::vector<std::string> seen;
  const auto &calls = boot().dxe->Calls();
  for (size_t i = from; i < calls.size(); ++i) {
    const auto &c = calls[i];
    if (c.service == "CreateEvent" || c.service == "RegisterProtocolNotify" ||
        c.service == "SignalEvent" || c.service == "CreateEventEx")
      seen.push_back(c.service + ": " + c.detail);
  }
  // The order matters. A protocol notification reports only installations made after it is
  // registered, so the event is signalled once by hand to catch a protocol that is already there.
  // The close event comes last.
  EXPECT_EQ(seen, (std::vector<std::string>{
                      "CreateEvent: type 0x200, TPL 8",
                      "RegisterProtocolNotify: smm-ready-to-lock",
                      "SignalEvent: TPL 8",
                      "CreateEventEx: type 0x200, TPL 8, group ready-to-boot",
                  }));
}

TEST_F(AmdS3SaveTest, EachKitEventClosesItselfOnceDone) {
  Ready();
  auto ready_to_lock = [&] {
    Firmware([&] {
      boot().dxe->InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "platform");
    });
  };
  // This first installation precedes the constructor, so the lock is taken during construction and
  // the installation further down finds its event closed.
  ready_to_lock();
  Construct();
  AddTable();
  ready_to_lock();  // the lock event has closed: no second run
  ReadyToBoot();
  ReadyToBoot();  // the close event has closed: the table is sent and freed once
  EXPECT_EQ(Record()->BootScriptLocked, 1);
  EXPECT_EQ(boot().smm->Messages().size(), 1u);
  EXPECT_EQ(boot().dxe->CallCount("FreePool"), 1u);
  // One call for the lock event and one for the close event. Without them the repeated triggers
  // would run the handlers again, and the table could be sent and freed twice.
  EXPECT_EQ(boot().dxe->CallCount("CloseEvent"), 2u);
  EXPECT_TRUE(HaltCodes(boot()).empty());
}

TEST_F(AmdS3SaveTest, ReadyToLockBeforeOrAfterTheConstructor) {
  Ready();
  Firmware(
      [&] { boot().dxe->InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "platform"); });
  Construct();
  EXPECT_EQ(Record()->BootScriptLocked, 1);

  // Starts over with a fresh board, so the protocol installed above is gone and the new record
  // must begin unlocked.
  Ready();
  Construct();
  EXPECT_EQ(Record()->BootScriptLocked, 0);
  Firmware(
      [&] { boot().dxe->InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "platform"); });
  EXPECT_EQ(Record()->BootScriptLocked, 1);
}

TEST_F(AmdS3SaveTest, ValidCloseWritesTheEndMarkerAndTheMessage) {
  Ready();
  Construct();
  uint8_t *table = AddTable();
  // Copied before the close, because the close changes the table and then frees it. From then on
  // the contents are checked through the copy that the SMM side recorded.
  std::vector<uint8_t> before(table, table + kTableSize);
  uint8_t *buffer = CommBuffer();
  // A nonzero fill pattern makes any write past the message visible, and also shows whether the
  // zero field was really written.
  std::memset(buffer, 0xA5, 64);
  ReadyToBoot();

  ASSERT_EQ(boot().smm->Messages().size(), 1u);
  const auto &m = boot().smm->Messages()[0];
  EXPECT_TRUE(m.problems.empty());
  EXPECT_EQ(m.comm_size, 40u);
  // The table as SMM saw it: only the two end-marker bytes changed.
  std::vector<uint8_t> expected(before.begin(), before.begin() + kEnd + 2);
  // The expected copy stops right after the marker, so it also checks that the SMM side took the
  // table up to its end marker and no further.
  expected[kEnd] = expected[kEnd + 1] = 0xFF;
  EXPECT_EQ(m.table, expected);
  // The close message in the buffer, and nothing after its 40 bytes.
  EXPECT_TRUE(test::OnlyChanged(std::vector<uint8_t>(buffer, buffer + 64), 0, 40));
  // The fields are copied out at fixed offsets: GUID at 0, length at 16, two 32-bit values at 24
  // and 28, record address at 32. The length counts only what follows it, 4 + 4 + 8 = 16 bytes,
  // while the whole message has 16 + 8 + 16 = 40.
  uint64_t length, record;
  uint32_t one, zero;
  std::memcpy(&length, buffer + 16, 8);
  std::memcpy(&one, buffer + 24, 4);
  std::memcpy(&zero, buffer + 28, 4);
  std::memcpy(&record, buffer + 32, 8);
  EXPECT_EQ(std::memcmp(buffer, &gAmdS3SaveSmmCommunicationGuid, 16), 0);
  EXPECT_EQ(length, 16u);
  EXPECT_EQ(one, 1u);
  EXPECT_EQ(zero, 0u);
  // The message carries the address of the record, not of the table. The table's address is held
  // in the record.
  EXPECT_EQ(record, reinterpret_cast<uintptr_t>(Record()));
  EXPECT_EQ(Record()->TableClosed, 1);
  // The table has been freed by now, so its address is only compared as a number and must not be
  // followed.
  EXPECT_EQ(Record()->TableAddress, reinterpret_cast<uintptr_t>(table));
  EXPECT_EQ(boot().dxe->CallCount("FreePool"), 1u);
  EXPECT_TRUE(HaltCodes(boot()).empty());
}

// The close writes exactly the two end-marker bytes into the table and nothing else of it. The
// table's FreePool is made to fail, so that the whole table can still be read afterwards.
TEST_F(AmdS3SaveTest, CloseWritesOnlyTheTwoEndMarkerBytes) {
  Ready();
  Construct();
  uint8_t *table = AddTable();
  // Covers the full table size, including the bytes behind the end marker, which the copy seen by
  // SMM does not show.
  std::vector<uint8_t> expected(table, table + kTableSize);
  expected[kEnd] = expected[kEnd + 1] = 0xFF;
  boot().faults.calls = {{"FreePool", 1, false, EFI_INVALID_PARAMETER, false}};
  ReadyToBoot();
  ASSERT_EQ(boot().smm->Messages().size(), 1u);
  EXPECT_EQ(std::vector<uint8_t>(table, table + kTableSize), expected);
}

// One failure: a hook before the constructor, a hook before ready-to-boot, and the results. The
// halt codes are the complete list over both phases, and closed means that the message was sent
// and the record marked.
struct FailureRow {
  const char *name;
  std::function<void()> before_construct;
  std::function<void()> before_ready_to_boot;
  EFI_STATUS constructor_status;
  std::vector<uint32_t> halts;
  bool closed;
};

TEST_F(AmdS3SaveTest, EachFailureRaisesItsHaltCode) {
  auto table = [this] { AddTable(); };
  auto nothing = [] {};
  // A halt code does not always end the work. With MSR bit 0 clear, or with a warning from
  // CreateEventEx, the code is raised and the table is still closed. An error from CreateEventEx
  // leaves the table open and makes the constructor fail. Having no table at all is not a failure
  // and raises nothing.
  const std::vector<FailureRow> rows = {
      {"MSR bit 0 clear",
       [this] { boot().machine.Cpu().msrs[kMsrMmioConfigBase] = 0xE0000020; },
       table,
       EFI_SUCCESS,
       {0x90869},
       true},
      {"record allocation fails",
       [this] { boot().faults.pool_exhausted = true; },
       nothing,
       EFI_OUT_OF_RESOURCES,
       {0x90875},
       false},
      {"BootScriptLock event not created",
       [this] { boot().faults.service_status["CreateEvent"] = EFI_OUT_OF_RESOURCES; },
       nothing,
       EFI_UNSUPPORTED,
       {0x90898},
       false},
      {"CloseTable event error",
       [this] { boot().faults.service_status["CreateEventEx"] = EFI_OUT_OF_RESOURCES; },
       table,
       EFI_UNSUPPORTED,
       {0x90915},
       false},
      {"CloseTable event warning",
       [this] { boot().faults.service_status["CreateEventEx"] = EFI_WARN_UNKNOWN_GLYPH; },
       table,
       EFI_SUCCESS,
       {0x90915},
       true},
      {"no table", nothing, nothing, EFI_SUCCESS, {}, false},
      {"signature wrong",
       nothing,
       [this] { AddTable(false, true); },
       EFI_SUCCESS,
       {0x90672},
       false},
      {"boundary wrong", nothing, [this] { AddTable(true, false); }, EFI_SUCCESS, {0x90677}, false},
      {"token 585 is 0",
       [this] { boot().tokens.Preset(kTokenS3CommBuffer, 0); },
       table,
       EFI_SUCCESS,
       {0x90821},
       false},
      {"SMM Communication missing",
       nothing,
       [this] {
         // The protocol is hidden in the second hook because the faults are reset after
         // construction. Hidden in the first hook, it would be visible again by ready-to-boot.
         AddTable();
         boot().faults.hidden.insert(gEfiSmmCommunicationProtocolGuid);
       },
       EFI_SUCCESS,
       {0x90835},
       false},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // Each row gets a fresh board, so changed registers, tokens and halt codes do not carry over
    // to the next.
    Ready();
    row.before_construct();
    EXPECT_EQ(Construct(), row.constructor_status);
    // Ends the injected construction faults, so that what happens at ready-to-boot follows from
    // the state they left behind and not from a fault still active.
    boot().faults = sim::Faults();
    // After a failed allocation there is no record and the hook is skipped. Ready-to-boot is still
    // raised, and must then add no halt code and send no message.
    if (Record() != nullptr) row.before_ready_to_boot();
    ReadyToBoot();
    EXPECT_EQ(HaltCodes(boot()), row.halts);
    EXPECT_EQ(boot().smm->Messages().size(), row.closed ? 1u : 0u);
    if (Record() != nullptr) {
      EXPECT_EQ(Record()->TableClosed, row.closed ? 1 : 0);
    }
  }
}

}  // namespace
