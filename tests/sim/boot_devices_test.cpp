// The device models a boot's report reads, each on its own on a bare machine, against the typed
// state it keeps: CMOS RAM with the bytes that outlive a reset, and the reset control register;
// and the boot's record of the faults that fired.
#include <gtest/gtest.h>

#include <vector>

#include "sim/boot/boot.h"
#include "sim/devices/cmos_ram.h"
#include "sim/devices/reset_control.h"
#include "sim/machine/firmware_context.h"
#include "sim/machine/machine.h"

namespace {

constexpr uint16_t kIndex = 0x70, kData = 0x71;

TEST(CmosRamAlone, KeepsItsBytesInTheStateItIsGivenAndCountsEveryAccess) {
  std::vector<uint8_t> persistent;  // a board that never had CMOS contents: grown to 128 bytes
  {
    sim::Machine machine;
    sim::CmosRam cmos(machine, persistent);
    ASSERT_EQ(persistent.size(), 128u);
    EXPECT_EQ(cmos.RetryCounterAtPowerOn(), 0);
    machine.IoWrite(kIndex, 1, 0x80 | sim::CmosRam::kRetryCounterIndex);  // bit 7 masks NMI
    EXPECT_EQ(machine.IoRead(kData, 1), 0u);
    machine.IoWrite(kData, 1, 2);
    EXPECT_EQ(machine.IoRead(kIndex, 1), 0xD8u);  // the index port reads back as written
    EXPECT_EQ(cmos.RetryCounter(), 2);
    EXPECT_EQ(cmos.RetryCounterAtPowerOn(), 0);
    EXPECT_EQ(cmos.Accesses(), 4u);
    EXPECT_EQ(persistent[0x58], 2);
  }
  // The next boot's machine: the counter is there at power-on, the accesses start over.
  sim::Machine machine;
  sim::CmosRam cmos(machine, persistent);
  EXPECT_EQ(cmos.RetryCounterAtPowerOn(), 2);
  EXPECT_EQ(cmos.Accesses(), 0u);
}

TEST(ResetControlAlone, OnlyTheResetBitResetsAndTheWriteIsKept) {
  sim::Machine machine;
  sim::Machine::Activation active(machine);
  sim::ResetControl reset(machine);
  machine.IoWrite(sim::ResetControl::kPort, 1, 0x02);
  EXPECT_EQ(machine.IoRead(sim::ResetControl::kPort, 1), 0x02u);
  EXPECT_FALSE(reset.ResetWrite());

  sim::FirmwareContext firmware(machine.Memory());
  sim::BootEnd end = firmware.Run([&] {
    machine.IoWrite(sim::ResetControl::kPort, 1, 0x06);
    ADD_FAILURE() << "the firmware ran on after the reset";
  });
  EXPECT_EQ(end.kind, sim::BootEnd::kReset);
  EXPECT_EQ(end.detail, "0x06 written to port 0xCF9");
  ASSERT_TRUE(reset.ResetWrite());
  EXPECT_EQ(reset.ResetWrite()->value, 0x06);
  EXPECT_EQ(reset.ResetWrite()->ns, machine.NowNs());  // nothing ran after it
  // The register keeps the other bits; the reset bit reads back clear.
  EXPECT_EQ(machine.IoRead(sim::ResetControl::kPort, 1), 0x02u);
}

// A board whose pool is exhausted: every allocation fails, and the record lists each one, in
// order, whether a report is built or not.
TEST(BootRecord, ListsEveryFaultThatFired) {
  sim::BoardConfig config;
  config.faults.pool_exhausted = true;
  config.faults.calls.push_back({"LocateProtocol", 1, false, EFI_NOT_FOUND, false});
  for (bool report : {true, false}) {
    SCOPED_TRACE(report);
    sim::RunResult run = sim::RunBoard(config, {.trace = false, .report = report});
    const auto &fired = run.records.back().faults_fired;
    ASSERT_GE(fired.size(), 2u);
    unsigned pool_calls = 0, locates = 0;
    for (const auto &f : fired) {
      if (f.service == "AllocatePool") {
        EXPECT_EQ(f.call, ++pool_calls);
        EXPECT_EQ(f.status, EFI_OUT_OF_RESOURCES);
      } else {
        EXPECT_EQ(f.service, "LocateProtocol");
        EXPECT_EQ(f.call, 1u);
        EXPECT_EQ(f.status, EFI_NOT_FOUND);
        ++locates;
      }
    }
    EXPECT_GE(pool_calls, 1u);
    EXPECT_EQ(locates, 1u);
  }
}

}  // namespace
