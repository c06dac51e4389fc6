// ZeroFill, CopyBytes and FillBytes over a table of offsets and lengths, overlaps both ways and
// length 0, each inside a guarded buffer.
#include "common/memory_helpers.h"

#include <fmt/format.h>

#include <cstring>
#include <vector>

#include "support/board_fixture.h"

namespace {

// The pattern fills offsets 16 to 79, leaving 16 guard bytes at either end. Keep the rows of both
// tests inside that span: the furthest copy source, 51 plus 19 bytes, ends before offset 70.
constexpr size_t kBufferSize = 96;
constexpr uint8_t kGuard = 0xA5;

// Distinct bytes, so that a copy from the wrong place shows.
std::vector<uint8_t> Patterned() {
  std::vector<uint8_t> b(kBufferSize, kGuard);
  // The values run from 49 to 238 in steps of 3, so none wraps or repeats, and none equals the
  // guard 0xA5.
  for (size_t i = 16; i < 80; ++i) b[i] = static_cast<uint8_t>(i * 3 + 1);
  return b;
}

TEST(MemoryHelpers, CopyBytesGivesTheSourceAsItWasBeforeTheCopy) {
  struct Row {
    const char *name;
    size_t to, from, length;
  };
  const Row rows[] = {
      {"length 0", 20, 40, 0},
      {"one byte", 20, 40, 1},
      {"seven bytes, no whole word", 20, 40, 7},
      {"one word", 20, 40, 8},
      {"words and a tail, odd addresses", 17, 51, 19},
      {"source one below the destination", 21, 20, 20},
      {"source three below, overlapping across words", 23, 20, 33},
      {"source seven below", 27, 20, 24},
      {"source just below, touching only", 40, 20, 20},
      {"source one above the destination", 20, 21, 20},
      {"source five above, overlapping across words", 20, 25, 33},
      {"source nine above", 20, 29, 24},
      {"source is the destination", 30, 30, 17},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    auto buffer = Patterned();
    auto expected = buffer;
    // memmove is the reference because it is defined for overlap in either direction, where memcpy
    // is not.
    std::memmove(expected.data() + row.to, expected.data() + row.from, row.length);
    VOID *result = CopyBytes(buffer.data() + row.to, buffer.data() + row.from, row.length);
    EXPECT_EQ(result, buffer.data() + row.to);
    // Comparing the whole buffer also catches a write outside the destination.
    EXPECT_EQ(buffer, expected);
  }
}

TEST(MemoryHelpers, ZeroFillAndFillBytesSetExactlyTheirBytes) {
  struct Row {
    const char *name;
    size_t at, length;
    UINTN value;  // for FillBytes; only its low byte counts
  };
  // The low bytes of the wide values are what must be stored: 0x1FF gives 0xFF and 0xABCD'EF12
  // gives 0x12. No row's low byte is 0xA5, so a byte left unwritten cannot pass for a filled one.
  const Row rows[] = {
      {"length 0", 20, 0, 0x11},          {"one byte", 20, 1, 0x22},
      {"seven bytes", 21, 7, 0x33},       {"one word, odd address", 19, 8, 0x1FF},
      {"words and a tail", 17, 29, 0x5A}, {"value wider than a byte", 24, 16, 0xABCD'EF12},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    auto zeroed = test::Guarded(kBufferSize, kGuard);
    EXPECT_EQ(ZeroFill(zeroed.data() + row.at, row.length), zeroed.data() + row.at);
    EXPECT_TRUE(test::OnlyChanged(zeroed, row.at, row.at + row.length, kGuard));
    // For length 0 both vectors are empty, so that row rests on the returned pointer and the guard
    // check.
    EXPECT_EQ(std::vector<uint8_t>(zeroed.begin() + row.at, zeroed.begin() + row.at + row.length),
              std::vector<uint8_t>(row.length, 0));

    auto filled = test::Guarded(kBufferSize, kGuard);
    EXPECT_EQ(FillBytes(filled.data() + row.at, row.length, row.value), filled.data() + row.at);
    EXPECT_TRUE(test::OnlyChanged(filled, row.at, row.at + row.length, kGuard));
    EXPECT_EQ(std::vector<uint8_t>(filled.begin() + row.at, filled.begin() + row.at + row.length),
              std::vector<uint8_t>(row.length, static_cast<uint8_t>(row.value)));
  }
}

}  // namespace
