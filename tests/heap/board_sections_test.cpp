// The board-file sections of the HOB list, the other module's heap-buffer list and the halt probe,
// and what a boot reports of them.
#include <string>
#include <vector>

#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"
#include "sim/report/report_text.h"
#include "support/board_fixture.h"

namespace {

// Exercises the different ways to describe a HOB: a sized buffer with single fields set by offset,
// data as a hex string, a deliberately damaged buffer, and a HOB of another kind with data as an
// array.
const char kBoard[] = R"(
[halt]
probe = "continue"

[hob]
end_marker = true

[[hob.heap_buffer]]
id = 0xA014
size = 0x301
u32 = { 0x00 = 0xDB10_99CC }
u16 = { 0x06 = 256, 0x08 = 0 }
u8 = { 0x0A = 1, 0x12 = 1 }
u64 = { 0x18 = 0x0004_0000_8000_0000 }

[[hob.heap_buffer]]
id = 0x5A01
kind = 8
data = "52 54 42 46"

[[hob.heap_buffer]]
id = 0x1003
damage = "data-size-past-hob"

[[hob.other]]
type = 4
guid = "12345678-9ABC-DEF0-0102-030405060708"
data = [1, 2, 3]
)";

TEST(HobBoardSections, HeapBuffersAreLaidOutAndReported) {
  sim::BoardConfig config = sim::ParseBoardText(kBoard, "hobs.toml");
  ASSERT_EQ(config.hobs.heap_buffers.size(), 3u);
  const auto &hdt = config.hobs.heap_buffers[0].data;
  ASSERT_EQ(hdt.size(), 0x301u);
  // Fields are stored little-endian at their offsets and the gaps are zero. For example, the u16
  // value 256 at 0x06 becomes 00 01, and the u64 at 0x18 becomes 00 00 00 80 00 00 04 00.
  EXPECT_EQ(
      std::vector<uint8_t>(hdt.begin(), hdt.begin() + 0x20),
      (std::vector<uint8_t>{0xCC, 0x99, 0x10, 0xDB, 0, 0, 0x00, 0x01, 0, 0, 1, 0,    0, 0, 0, 0,
                            0,    0,    1,    0,    0, 0, 0,    0,    0, 0, 0, 0x80, 0, 0, 4, 0}));
  EXPECT_EQ(config.hobs.heap_buffers[1].kind, 8);
  EXPECT_EQ(config.hobs.heap_buffers[2].damage, sim::HobDamage::kDataSizePastHob);
  ASSERT_EQ(config.hobs.others.size(), 1u);
  EXPECT_EQ(config.hobs.others[0].name.Data1, 0x12345678u);
  // The last two groups of the GUID text fill Data4 from left to right, so its final byte is 08.
  EXPECT_EQ(config.hobs.others[0].name.Data4[7], 0x08);

  auto result = sim::RunBoard(config);
  const auto &boot = result.report["boots"][0];
  EXPECT_EQ(boot["end"]["kind"], "completed");
  const auto &list = boot["heap_buffer_list"];
  EXPECT_EQ(list["installer"], "BoardPolicyDxe");
  // Three buffers were described but two are listed: 0x1003 claims more data than its HOB holds
  // and is skipped. It still shows up in the rendered text below, marked as damaged.
  ASSERT_EQ(list["buffers"].size(), 2u);
  EXPECT_EQ(list["buffers"][0]["id"], "0xA014");
  EXPECT_EQ(list["buffers"][0]["pool"], "EfiBootServicesData");
  EXPECT_EQ(list["buffers"][1]["id"], "0x5A01");
  // Kind 8 selects runtime memory; the first buffer gives no kind and lands in boot services
  // memory.
  EXPECT_EQ(list["buffers"][1]["pool"], "EfiRuntimeServicesData");
  std::string text = sim::RenderReport(result.report);
  EXPECT_NE(text.find("heap-buffer list: installed by BoardPolicyDxe, 2 buffers"),
            std::string::npos);
  EXPECT_NE(text.find("0x1003  kind 0   state 1   0x0 bytes  damaged: data-size-past-hob"),
            std::string::npos);
}

TEST(HobBoardSections, BoardsWithoutTheSectionsKeepTheDefaults) {
  // Names nothing but the board, so the values checked below come from the parser's defaults.
  sim::BoardConfig config = sim::ParseBoardText("[board]\nname = \"bare\"\n", "bare.toml");
  EXPECT_TRUE(config.hobs.present);
  EXPECT_TRUE(config.hobs.handoff);
  EXPECT_TRUE(config.hobs.end_marker);
  EXPECT_TRUE(config.hobs.heap_buffers.empty());
  EXPECT_FALSE(config.heap_buffer_list.preinstalled);
  EXPECT_EQ(config.halt_probe, sim::HaltProbeAnswer::kContinue);
}

TEST(HobBoardSections, MistakesNameTheFileLineAndKey) {
  struct Row {
    const char *text;
    const char *message;
  };
  // Each message is a fragment that the error text must contain, with list indexes counted from 0.
  // Some rows are limits: a u32 at offset 2 needs 6 bytes but the buffer has 4, two bytes of data
  // contradict size 1, and the last id is one more than 32 bits can hold.
  const Row rows[] = {
      {"[halt]\nprobe = \"maybe\"\n", "bad.toml:2: halt.probe"},
      {"[[hob.heap_buffer]]\nid = 1\ndamage = \"dented\"\n", "hob.heap_buffer[0].damage"},
      {"[[hob.heap_buffer]]\nid = 1\nsize = 4\nu32 = { 2 = 5 }\n", "hob.heap_buffer[0].u32.2"},
      {"[[hob.heap_buffer]]\nid = 1\ndata = \"01 02\"\nsize = 1\n", "hob.heap_buffer[0].size"},
      {"[[hob.heap_buffer]]\nid = 1\ncolour = 2\n", "hob.heap_buffer[0].colour: unknown key"},
      {"[[hob.other]]\ntype = 0xFFFF\n", "hob.other[0].type"},
      {"[[hob.other]]\ntype = 4\nguid = \"not-a-guid\"\n", "hob.other[0].guid"},
      {"[[heap_buffer_list.buffer]]\nid = 0x1_0000_0000\n", "heap_buffer_list.buffer[0].id"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    try {
      sim::ParseBoardText(row.text, "bad.toml");
      // Reached only when the parser throws nothing. The failure is not fatal, so the remaining
      // rows still run.
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardFileError &e) {
      EXPECT_NE(std::string(e.what()).find(row.message), std::string::npos) << e.what();
    }
  }
}

}  // namespace
