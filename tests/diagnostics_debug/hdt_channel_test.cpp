// The HDT channel: enable and arm rules, the HDT buffer search, direct and accumulate modes.
#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "board_guids.h"
#include "diagnostics/debug_channels.h"
#include "diagnostics/debug_print.h"
#include "heap/heap_buffers.h"
#include "policy/driver_entry.h"
#include "sim/devices/hdt_debugger.h"
#include "support/board_fixture.h"
#include "support/debug_output_helpers.h"

namespace {

constexpr uint32_t kMsr = 0xC001100A;

class HdtTest : public test::BoardTest {
 protected:
  // An HDT buffer on the heap-buffer list, DR3 set, the heap step run and the channel armed.
  uint8_t *WithBuffer(const test::HdtBufferFields &f) {
    boot().machine.Cpu().dr3 = 0x1000;
    uint8_t *data = test::InstallHdtBuffer(boot(), f);
    test::UseServiceTables(boot());
    Firmware([] {
      SetUpHeapBufferList();
      DebugPrintInit();
    });
    return data;
  }
  const std::vector<sim::HdtDebugger::Trap> &Traps() { return boot().hdt->Traps(); }
};

TEST_F(HdtTest, EnableRule) {
  struct Row {
    UINT8 hdt_enable, print_enable;
    uint64_t dr2;
    bool enabled;
  };
  for (const Row &r : {Row{0, 1, 0x99CC, false}, Row{0, 0, 0x99CC, false}, Row{1, 1, 0, true},
                       Row{1, 0, 0x99CC, true}, Row{1, 0, 0x1234, false}, Row{1, 2, 0, false}}) {
    SCOPED_TRACE(testing::Message()
                 << int(r.hdt_enable) << " " << int(r.print_enable) << " " << r.dr2);
    NewBoot().machine.Cpu().dr2 = r.dr2;
    BOOLEAN enabled = FALSE;
    Firmware([&] { enabled = HdtIsEnabledWith(r.hdt_enable, r.print_enable); });
    EXPECT_EQ(enabled != FALSE, r.enabled);
  }
}

TEST_F(HdtTest, InitArmsWhatIsMissing) {
  struct Row {
    const char *name;
    UINT8 hdt_enable, print_enable;
    uint64_t dr2, dr7, cr4, msr;
    uint64_t want_dr2, want_dr7, want_cr4, want_msr;
  };
  const Row rows[] = {
      {"printing on, nothing armed", 1, 1, 0, 0x400, 0x10, 0x100, 0x99CC, 0x02000420, 0x18, 0x101},
      {"printing off, DR2 preset, CR4.DE missing", 1, 0, 0x99CC, 0x02000420, 0, 1, 0x99CC,
       0x02000420, 0x8, 1},
      {"already armed with DR2 elsewhere", 1, 1, 0x5555, 0x02000421, 0x8, 1, 0x5555, 0x02000421,
       0x8, 1},
      {"channel switched off", 0, 1, 0, 0x400, 0, 0, 0, 0x400, 0, 0},
      {"MSR bit 0 missing", 1, 1, 0x1234, 0x02000420, 0x8, 0x10, 0x99CC, 0x02000420, 0x8, 0x11},
      {"DR7 breakpoint bits incomplete, written whole", 1, 1, 0x1234, 0x02000403, 0x8, 1, 0x99CC,
       0x02000420, 0x8, 1},
  };
  for (const Row &r : rows) {
    SCOPED_TRACE(r.name);
    auto &cpu = NewBoot().machine.Cpu();
    cpu.dr2 = r.dr2;
    cpu.dr7 = r.dr7;
    cpu.cr4 = r.cr4;
    cpu.msrs[kMsr] = r.msr;
    Firmware([&] { HdtInitWith(r.hdt_enable, r.print_enable); });
    EXPECT_EQ(cpu.dr2, r.want_dr2);
    EXPECT_EQ(cpu.dr7, r.want_dr7);
    EXPECT_EQ(cpu.cr4, r.want_cr4);
    EXPECT_EQ(cpu.msrs[kMsr], r.want_msr);
  }
}

TEST_F(HdtTest, Dr3ZeroMeansNoBufferAndDirectTraps) {
  test::HdtBufferFields f;
  f.accumulate = 1;
  f.filter_mask = 0x1;
  uint8_t *data = WithBuffer(f);
  boot().machine.Cpu().dr3 = 0;
  UINT64 mask = 0x77;
  Firmware([&] {
    gHdtChannel.GetFilter(&mask);
    DebugPrint(kDebugLevelS3Save, "direct");
  });
  EXPECT_EQ(mask, 0x77u);
  ASSERT_EQ(Traps().size(), 1u);
  EXPECT_EQ(Traps()[0].text, "direct");
  EXPECT_EQ(test::FillCount(data), 0u);
}

TEST_F(HdtTest, ForeignSignatureIsTreatedAsAbsent) {
  test::HdtBufferFields f;
  f.signature = 0xDB1099CD;
  f.output_on = 0;  // would drop everything if the buffer counted
  WithBuffer(f);
  UINT8 *found = nullptr;
  BOOLEAN any = TRUE;
  Firmware([&] {
    any = HdtFindBuffer(&found);
    DebugPrint(kDebugLevelS3Save, "seen");
  });
  EXPECT_FALSE(any);
  ASSERT_EQ(Traps().size(), 1u);
  EXPECT_EQ(Traps()[0].text, "seen");
}

TEST_F(HdtTest, OutputOffDropsTheText) {
  test::HdtBufferFields f;
  f.output_on = 2;
  f.accumulate = 1;
  uint8_t *data = WithBuffer(f);
  Firmware([] { DebugPrint(kDebugLevelS3Save, "dropped"); });
  EXPECT_TRUE(Traps().empty());
  EXPECT_TRUE(boot().hdt->MessageHeads().empty());
  EXPECT_EQ(test::FillCount(data), 0u);
}

TEST_F(HdtTest, AccumulateFlushesWhenFull) {
  test::HdtBufferFields f;
  f.capacity = 8;
  f.accumulate = 1;
  uint8_t *data = WithBuffer(f);
  std::string text = "ABCDEFGHIJKLMNOPQRST";  // 20 bytes
  Firmware([&] { gHdtChannel.Write(text.data(), text.size()); });
  uintptr_t area = reinterpret_cast<uintptr_t>(data) + test::kHdtTextArea;
  ASSERT_EQ(Traps().size(), 2u);
  for (const auto &t : Traps()) {
    EXPECT_EQ(t.address, area);
    EXPECT_EQ(t.count, 8u);
    EXPECT_EQ(t.command, 0xC0BF99CCu);
  }
  EXPECT_EQ(Traps()[0].text, "ABCDEFGH");
  EXPECT_EQ(Traps()[1].text, "IJKLMNOP");
  EXPECT_EQ(test::FillCount(data), 4u);
  EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + test::kHdtTextArea, 4), "QRST");
  // The first two bytes announce the message, once, before anything is stored.
  EXPECT_EQ(boot().hdt->MessageHeads(), std::vector<uint16_t>{0x4241});
  for (size_t i = 0; i < test::kHdtGuard; ++i) EXPECT_EQ(data[test::kHdtTextArea + 8 + i], 0xA5);
}

TEST_F(HdtTest, AccumulateAnnouncesEveryMessageEvenWhenEmpty) {
  test::HdtBufferFields f;
  f.accumulate = 1;
  uint8_t *data = WithBuffer(f);
  boot().machine.GetTrace() = sim::Trace();
  Firmware([] {
    gHdtChannel.Write("x", 0);
    gHdtChannel.Write("y", 1);
    gHdtChannel.Write("zw", 2);
  });
  // Bytes past the text's end are announced as zero rather than read.
  EXPECT_EQ(boot().hdt->MessageHeads(), (std::vector<uint16_t>{0x0000, 0x0079, 0x777A}));
  // Each announcement is one 16-bit output.
  std::vector<std::string> outputs;
  for (const auto &e : boot().machine.GetTrace().Category("io")) outputs.push_back(e.Text());
  EXPECT_EQ(outputs, (std::vector<std::string>{"out16 0xFFED <- 0x0000", "out16 0xFFED <- 0x0079",
                                               "out16 0xFFED <- 0x777A"}));
  EXPECT_TRUE(Traps().empty());
  EXPECT_EQ(test::FillCount(data), 3u);
}

TEST_F(HdtTest, OnlyTheValueOneSwitchesOutputAndAccumulationOn) {
  struct Row {
    uint8_t output_on, accumulate;
    size_t traps;
    uint16_t fill;
  };
  for (const Row &r : {Row{1, 1, 0, 4}, Row{1, 0, 1, 0}, Row{1, 2, 1, 0}, Row{1, 0xFF, 1, 0},
                       Row{0, 0, 0, 0}, Row{0xFF, 1, 0, 0}}) {
    SCOPED_TRACE(testing::Message()
                 << "output " << int(r.output_on) << ", accumulate " << int(r.accumulate));
    NewBoot();
    test::HdtBufferFields f;
    f.output_on = r.output_on;
    f.accumulate = r.accumulate;
    uint8_t *data = WithBuffer(f);
    Firmware([] { DebugPrint(kDebugLevelS3Save, "text"); });
    ASSERT_EQ(Traps().size(), r.traps);
    if (r.traps) {
      EXPECT_EQ(Traps()[0].text, "text");
    }
    EXPECT_EQ(test::FillCount(data), r.fill);
  }
}

TEST_F(HdtTest, CapacityZeroStoresNothingAndDoesNotTrap) {
  test::HdtBufferFields f;
  f.capacity = 0;
  f.accumulate = 1;
  uint8_t *data = WithBuffer(f);
  Firmware([] { gHdtChannel.Write("abc", 3); });
  EXPECT_TRUE(Traps().empty());
  EXPECT_EQ(test::FillCount(data), 0u);
  for (size_t i = 0; i < test::kHdtGuard; ++i) EXPECT_EQ(data[test::kHdtTextArea + i], 0xA5);
}

TEST_F(HdtTest, DirectModeTrapsOncePerMessageEvenForLengthZero) {
  WithBuffer({});
  auto *text = static_cast<CHAR8 *>(boot().machine.Memory().Allocate(8));
  Firmware([&] { gHdtChannel.Write(text, 0); });
  ASSERT_EQ(Traps().size(), 1u);
  EXPECT_EQ(Traps()[0].count, 0u);
  EXPECT_EQ(Traps()[0].address, reinterpret_cast<uintptr_t>(text) & 0xFFFFFFFF);
  EXPECT_TRUE(boot().hdt->MessageHeads().empty());
}

TEST_F(HdtTest, TextAbove4GiBIsNotTrapped) {
  std::string high = "far away";  // host memory, above 4 GiB
  ASSERT_GT(reinterpret_cast<uintptr_t>(high.data()), 0xFFFFFFFFu);
  WithBuffer({});
  Firmware([&] { gHdtChannel.Write(high.data(), high.size()); });
  EXPECT_TRUE(Traps().empty());
  EXPECT_EQ(boot().hdt->MissedTraps(), 0u);
}

TEST_F(HdtTest, BufferAbove4GiBIsTreatedAsAbsent) {
  // Host memory lies above 4 GiB, where the debugger cannot reach a text area.
  std::vector<std::unique_ptr<uint8_t[]>> host;
  auto high = [&](size_t size) -> void * {
    host.push_back(std::make_unique<uint8_t[]>(size));
    return host.back().get();
  };
  test::HdtBufferFields f;
  f.accumulate = 1;
  f.filter_mask = 0x1;
  boot().machine.Cpu().dr3 = 0x1000;
  uint8_t *data = test::InstallHdtBuffer(boot(), f, high);
  ASSERT_GT(reinterpret_cast<uintptr_t>(data), 0xFFFFFFFFu);
  test::UseServiceTables(boot());
  UINT8 *found = nullptr;
  BOOLEAN any = TRUE;
  UINT64 mask = 0x77;
  Firmware([&] {
    SetUpHeapBufferList();
    DebugPrintInit();
    any = HdtFindBuffer(&found);
    gHdtChannel.GetFilter(&mask);
    DebugPrint(0x1, "low");  // only the far buffer's own mask would take bit 0
    DebugPrint(kDebugLevelS3Save, "direct");
  });
  EXPECT_FALSE(any);
  EXPECT_EQ(found, nullptr);
  EXPECT_EQ(mask, 0x77u);
  // Trapped directly with the default filter, nothing collected out of the debugger's reach.
  ASSERT_EQ(Traps().size(), 1u);
  EXPECT_EQ(Traps()[0].text, "direct");
  EXPECT_TRUE(boot().hdt->MessageHeads().empty());
  EXPECT_EQ(test::FillCount(data), 0u);
  for (size_t i = 0; i < f.capacity + test::kHdtGuard; ++i)
    EXPECT_EQ(data[test::kHdtTextArea + i], 0xA5) << i;
}

// The HDT buffer comes from an earlier phase through a HOB: one whose size cannot hold its
// settings and the text area its capacity announces is treated as absent, and nothing is read or
// written past it (the pool node's red zone would report it).
TEST_F(HdtTest, ABufferTooShortForItsTextAreaIsTreatedAsAbsent) {
  constexpr uint16_t kCapacity = 8;
  struct Row {
    const char *name;
    size_t size;
    bool found;
  };
  for (const Row &row : {Row{"empty", 0, false}, Row{"0x20_bytes", 0x20, false},
                         Row{"settings_only", test::kHdtTextArea, false},
                         Row{"one_byte_short", test::kHdtTextArea + kCapacity - 1, false},
                         Row{"exactly_enough", test::kHdtTextArea + kCapacity, true}}) {
    SCOPED_TRACE(row.name);
    std::vector<uint8_t> data(row.size, 0);
    const uint8_t settings[] = {0xCC, 0x99, 0x10, 0xDB, 0,    0,    kCapacity, 0,    0,    0,   1,
                                0,    0,    0,    0,    0,    0,    0,         1,    0,    0,   0,
                                0,    0,    0xFF, 0xFF, 0xFF, 0xFF, 0xFF,      0xFF, 0xFF, 0xFF};
    std::copy(settings, settings + std::min(sizeof settings, row.size), data.begin());
    config.hobs.heap_buffers = {{0xA014, 0, 1, 0, data}};
    NewBoot().machine.Cpu().dr3 = 0x1000;
    test::UseServiceTables(boot());
    UINT8 *found = nullptr;
    BOOLEAN any = FALSE;
    Firmware([&] {
      SetUpHeapBufferList();
      DebugPrintInit();
      any = HdtFindBuffer(&found);
      DebugPrint(kDebugLevelS3Save, "twenty bytes of text");
    });
    EXPECT_EQ(any != FALSE, row.found);
    if (row.found) {
      // Collected: two flushes of the full text area, four bytes left in it.
      EXPECT_EQ(Traps().size(), 2u);
      EXPECT_EQ(test::FillCount(found), 4u);
    } else {
      ASSERT_EQ(Traps().size(), 1u);
      EXPECT_EQ(Traps()[0].text, "twenty bytes of text");
    }
  }
}

// Start-up builds the heap-buffer list, then arms the debug channels, then runs the S3 save kit:
// the kit's first message finds the HDT buffer handed over in the HOBs (collected in it) and an
// armed channel (trapped where the debugger sees it).
TEST_F(HdtTest, StartUpOrderLetsTheKitsFirstMessageReachTheHdt) {
  for (uint8_t accumulate : {1, 0}) {
    SCOPED_TRACE(accumulate ? "collected in the buffer" : "trapped directly");
    std::vector<uint8_t> data(test::kHdtTextArea + 64, 0);
    const uint8_t settings[] = {0xCC, 0x99, 0x10, 0xDB, 0, 0, 64, 0, 0,         0,
                                1,    0,    0,    0,    0, 0, 0,  0, accumulate};
    std::copy(settings, settings + sizeof settings, data.begin());
    std::fill(data.begin() + 0x18, data.begin() + 0x20, 0xFF);  // every level
    config.hobs.heap_buffers = {{0xA014, 0, 1, 0, data}};
    NewBoot().machine.Cpu().dr3 = 0x1000;
    UINT8 *buffer = nullptr;
    Firmware([&] {
      boot().dxe->InstallProtocol(gPcdProtocolGuid, boot().tokens.Protocol(), "platform");
      BoardPolicyDxeEntry(boot().dxe->ImageHandle(), boot().dxe->SystemTable());
      HdtFindBuffer(&buffer);
    });
    ASSERT_NE(buffer, nullptr);
    const std::string first = "AmdS3LibPrivateData allocation\r\n";
    if (accumulate) {
      EXPECT_EQ(std::string(reinterpret_cast<char *>(buffer) + test::kHdtTextArea, first.size()),
                first);
    } else {
      ASSERT_FALSE(Traps().empty());
      EXPECT_EQ(Traps()[0].text, first);
      EXPECT_EQ(boot().hdt->MissedTraps(), 0u);
    }
  }
}

// A fill count left at or past the capacity by an earlier phase: the first byte flushes the
// whole text area and is stored at its start; nothing is written past the area.
TEST_F(HdtTest, AStaleFillCountFlushesBeforeTheFirstByte) {
  for (uint16_t stale : {8, 9, 0xFFFF}) {
    SCOPED_TRACE(stale);
    NewBoot();
    test::HdtBufferFields f;
    f.capacity = 8;
    f.fill_count = stale;
    f.accumulate = 1;
    uint8_t *data = WithBuffer(f);
    Firmware([] { gHdtChannel.Write("abc", 3); });
    ASSERT_EQ(Traps().size(), 1u);
    EXPECT_EQ(Traps()[0].count, 8u);
    EXPECT_EQ(Traps()[0].address,
              reinterpret_cast<uintptr_t>(data + test::kHdtTextArea) & 0xFFFFFFFF);
    EXPECT_EQ(test::FillCount(data), 3u);
    EXPECT_EQ(std::string(reinterpret_cast<char *>(data) + test::kHdtTextArea, 3), "abc");
    for (size_t i = 8; i < 8 + test::kHdtGuard; ++i)
      EXPECT_EQ(data[test::kHdtTextArea + i], 0xA5) << i;
  }
}

TEST_F(HdtTest, TrapsAreSeenOnlyWhenArmed) {
  auto *text = static_cast<CHAR8 *>(boot().machine.Memory().Allocate(8));
  Firmware([&] { gHdtChannel.Write(text, 5); });  // DebugPrintInit has not run
  EXPECT_TRUE(Traps().empty());
  EXPECT_EQ(boot().hdt->MissedTraps(), 1u);
}

}  // namespace
