// The dispatcher in the debug build (printing on): channel order, filters, truncation, empty
// text, and initialisation of the channels.
#include "diagnostics/debug_print.h"

#include <gtest/gtest.h>

#include <string>

#include "diagnostics/debug_channels.h"
#include "diagnostics/debug_config.h"
#include "heap/heap_buffers.h"
#include "sim/devices/hdt_debugger.h"
#include "sim/devices/redirect_capture.h"
#include "sim/devices/uart_16550.h"
#include "support/board_fixture.h"
#include "support/debug_output_helpers.h"

namespace {

class DebugPrintTest : public test::BoardTest {
 protected:
  // Heap step and channel initialisation, as start-up runs them.
  void StartUp() {
    test::UseServiceTables(boot());
    Firmware([] {
      SetUpHeapBufferList();
      DebugPrintInit();
    });
  }
  // Index in the hardware trace of the first access whose text starts with prefix.
  size_t FirstAccess(const std::string &prefix) {
    auto events = boot().machine.GetTrace().Category("io");
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].Text().rfind(prefix, 0) == 0) return i;
    return SIZE_MAX;
  }
  size_t LastAccess(const std::string &prefix) {
    auto events = boot().machine.GetTrace().Category("io");
    size_t last = SIZE_MAX;
    for (size_t i = 0; i < events.size(); ++i)
      if (events[i].Text().rfind(prefix, 0) == 0) last = i;
    return last;
  }
};

TEST_F(DebugPrintTest, BuildConfiguration) {
  EXPECT_EQ(DebugPrintEnable, 1);
  EXPECT_EQ(HdtChannelEnable, 1);
  EXPECT_EQ(RedirectPort, 0x80u);
  EXPECT_EQ(DebugPrintFilter, 0x100401008A300408ull);
  EXPECT_EQ(SerialBase, 0x3F8u);
  EXPECT_EQ(DebugChannelTable[0], &gPortRedirectChannel);
  EXPECT_EQ(DebugChannelTable[1], &gHdtChannel);
  EXPECT_EQ(DebugChannelTable[2], &gSerialChannel);
  EXPECT_EQ(DebugChannelTable[3], &gFixedComChannel);
  EXPECT_EQ(DebugChannelTable[4], nullptr);
}

TEST_F(DebugPrintTest, OneMessageReachesTheChannelsInTableOrder) {
  StartUp();
  boot().machine.GetTrace() = sim::Trace();
  Firmware([] { DebugPrint(kDebugLevelS3Save, "n=%d\n", 7); });

  EXPECT_EQ(boot().redirect->Messages(), std::vector<std::string>{"n=7\r\n"});
  ASSERT_EQ(boot().hdt->Traps().size(), 1u);
  EXPECT_EQ(boot().hdt->Traps()[0].text, "n=7\r\n");
  // The serial channel adds a carriage return before the line feed; the COM channel does not.
  EXPECT_EQ(boot().uart->Console(), "n=7\r\r\nn=7\r\n");

  size_t redirect_end = LastAccess("out32 0x0080");
  size_t trap = FirstAccess("out32 0x99CC");
  size_t uart = FirstAccess("in8 0x03FD");
  ASSERT_NE(trap, SIZE_MAX);
  EXPECT_LT(redirect_end, trap);
  EXPECT_LT(trap, uart);
}

TEST_F(DebugPrintTest, LevelsAreFilteredPerChannel) {
  test::HdtBufferFields f;
  f.filter_mask = 0x1;  // the HDT buffer takes level bit 0 only
  boot().machine.Cpu().dr3 = 1;
  test::InstallHdtBuffer(boot(), f);
  StartUp();
  Firmware([] {
    DebugPrint(0x1, "low");               // only the HDT channel's own mask has bit 0
    DebugPrint(kDebugLevelS3Save, "s3");  // bit 50: everyone but the HDT channel
    DebugPrint(0, "never");               // shares no bit with any mask
  });
  EXPECT_EQ(boot().redirect->Messages(), std::vector<std::string>{"s3"});
  ASSERT_EQ(boot().hdt->Traps().size(), 1u);
  EXPECT_EQ(boot().hdt->Traps()[0].text, "low");
  EXPECT_EQ(boot().uart->Console(), "s3s3");
}

TEST_F(DebugPrintTest, LevelZeroIsNeverWritten) {
  test::HdtBufferFields f;
  f.filter_mask = ~0ull;
  boot().machine.Cpu().dr3 = 1;
  test::InstallHdtBuffer(boot(), f);
  StartUp();
  Firmware([] { DebugPrint(0, "never"); });
  EXPECT_TRUE(boot().redirect->Messages().empty());
  EXPECT_TRUE(boot().hdt->Traps().empty());
  EXPECT_TRUE(boot().uart->Accesses().empty());
}

TEST_F(DebugPrintTest, LongTextIsCutTo511Characters) {
  StartUp();
  std::string long_text(600, 'x');
  Firmware([&] { DebugPrint(kDebugLevelS3Save, "%a", long_text.c_str()); });
  std::string cut(511, 'x');
  EXPECT_EQ(boot().redirect->Messages(), std::vector<std::string>{cut});
  ASSERT_EQ(boot().hdt->Traps().size(), 1u);
  EXPECT_EQ(boot().hdt->Traps()[0].count, 511u);
  EXPECT_EQ(boot().uart->Console(), cut + cut);
}

TEST_F(DebugPrintTest, EmptyTextReachesEveryChannelWithLengthZero) {
  StartUp();
  Firmware([] { DebugPrint(kDebugLevelS3Save, ""); });
  EXPECT_EQ(boot().redirect->Messages(), std::vector<std::string>{""});
  ASSERT_EQ(boot().hdt->Traps().size(), 1u);
  EXPECT_EQ(boot().hdt->Traps()[0].count, 0u);
  // Serial: nothing to send. COM: one drain wait, no byte.
  EXPECT_EQ(boot().uart->Console(), "");
  EXPECT_EQ(boot().uart->LineStatusReads(), 1u);
}

TEST_F(DebugPrintTest, InitArmsTheHdtChannel) {
  StartUp();
  const auto &cpu = boot().machine.Cpu();
  EXPECT_EQ(cpu.dr2, 0x99CCu);
  EXPECT_EQ(cpu.dr7, 0x02000420u);
  EXPECT_EQ(cpu.cr4 & 0x8, 0x8u);
  EXPECT_EQ(cpu.msrs.at(0xC001100A) & 1, 1u);
}

}  // namespace
