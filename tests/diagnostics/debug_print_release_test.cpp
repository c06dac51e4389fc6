// The debug output in the release build: printing switched off, the HDT channel still armed
// by DebugPrintInit when a debugger asked for it.
#include <gtest/gtest.h>

#include "diagnostics/debug_config.h"
#include "diagnostics/debug_print.h"
#include "sim/devices/hdt_debugger.h"
#include "support/board_fixture.h"

namespace {

class ReleaseDebugPrintTest : public test::BoardTest {};

TEST_F(ReleaseDebugPrintTest, MasterSwitchOffWritesNothing) {
  ASSERT_EQ(DebugPrintEnable, 0);
  boot().machine.Cpu().dr2 = 0x99CC;  // the HDT channel is enabled, yet nothing is printed
  Firmware([] {
    DebugPrintInit();
    DebugPrint(~0ull, "%a", "text");
  });
  EXPECT_TRUE(boot().hdt->Traps().empty());
  EXPECT_EQ(boot().hdt->MissedTraps(), 0u);
  EXPECT_EQ(boot().machine.io_accesses, 0u);
}

TEST_F(ReleaseDebugPrintTest, InitArmsARequestedHdtChannelWithPrintingOff) {
  auto &cpu = boot().machine.Cpu();
  cpu.dr2 = 0x99CC;
  cpu.dr7 = 0x02000420;
  cpu.msrs[0xC001100A] = 1;  // CR4.DE is the one piece missing
  Firmware([] { DebugPrintInit(); });
  EXPECT_EQ(cpu.cr4 & 0x8, 0x8u);
  EXPECT_TRUE(sim::HdtDebugger::Armed(boot().machine));
}

TEST_F(ReleaseDebugPrintTest, NoChannelToInitWithoutDebuggerRequest) {
  Firmware([] { DebugPrintInit(); });
  const auto &cpu = boot().machine.Cpu();
  EXPECT_EQ(cpu.dr2, 0u);
  EXPECT_EQ(cpu.cr4, 0u);
  EXPECT_EQ(cpu.msrs.count(0xC001100A), 0u);
}

}  // namespace
