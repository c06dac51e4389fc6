// The linker map is outside input: a line that is not one of a map is refused with the map's name
// and the line, however long it is, and a map that points outside its image is refused before
// anything reads the image there.
#include "sim/cpu/link_map.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>

namespace {

using sim::cpu::LinkMap;

const std::string kHeader = "Address  Size     Align Out     In      Symbol\n";
const std::string kText =
    "00001000 00000040  4096 .text\n"
    "00001000 00000034     1         obj/lan_macs.cpp.obj:(.text)\n"
    "00001000 00000000     0                 int __cdecl CollectOnboardLanMacs(void)\n";

// Runs both steps that can refuse a map, the parse and the bounds check against an image of 0x2000
// bytes, and returns the message of the one that threw, or "" when both accept the map.
std::string ErrorOf(const std::string &text) {
  try {
    LinkMap map(text, "x.map");
    map.CheckWithin(0x2000);
  } catch (const std::runtime_error &e) {
    return e.what();
  }
  return "";
}

TEST(LinkMap, ReadsPiecesWithTheirObjectAndFirstSymbol) {
  LinkMap map(kHeader + kText + "\n", "x.map");
  // Neither the section's own line nor the symbol's line of size 0 counts as a piece.
  ASSERT_EQ(map.Pieces().size(), 1u);
  const sim::cpu::MapPiece &piece = map.Pieces()[0];
  EXPECT_EQ(piece.rva, 0x1000u);
  EXPECT_EQ(piece.size, 0x34u);
  EXPECT_EQ(piece.output_section, ".text");
  // The folder before the object's name and the ":(.text)" behind it are dropped.
  EXPECT_EQ(piece.object, "lan_macs.cpp.obj");
  EXPECT_EQ(piece.line, 3u);
  EXPECT_EQ(sim::cpu::FunctionName(piece.symbol), "CollectOnboardLanMacs");
}

TEST(LinkMap, RefusesWhatIsNoMapOrPointsOutsideTheImage) {
  const struct {
    const char *what;
    std::string text;
    // Part of the expected message; empty means that the map must be accepted, as with the very
    // long symbol. For the bounds rows, 0x1FE0 + 0x40 = 0x2020 lies past 0x2000, while 0xFFFFFFF0
    // + 0x40 would come out as 0x30 in 32 bits and seem to fit.
    std::string error;
  } rows[] = {
      {"a line without columns", kHeader + kText + "garbage\n",
       "x.map:5: not a line of a linker map"},
      {"an address of more than 32 bits", kHeader + "1000000000000000000 00000040  4096 .text\n",
       "x.map:2: not a line of a linker map"},
      {"a size that is no number", kHeader + "00001000 0000zz40  4096 .text\n",
       "x.map:2: not a line of a linker map"},
      {"an alignment that is no number", kHeader + "00001000 00000040  40x6 .text\n",
       "x.map:2: not a line of a linker map"},
      {"a line of 50,000 characters", kHeader + kText + std::string(50000, '0') + "\n",
       "x.map:5: not a line of a linker map"},
      {"a symbol of 50,000 characters",
       kHeader + kText + "00001000 00000000     0 " + std::string(16, ' ') +
           std::string(50000, 'x') + "\n",
       ""},
      {"a piece past the image's end",
       kHeader + "00001000 00000040  4096 .text\n"
                 "00001fe0 00000040     1         a.obj:(.text)\n",
       "x.map:3: 64 bytes at 0x1FE0 lie outside the image (0x2000 bytes)"},
      {"a piece wrapping past 4 GiB",
       kHeader + "00001000 00000040  4096 .text\n"
                 "fffffff0 00000040     1         a.obj:(.text)\n",
       "x.map:3: 64 bytes at 0xFFFFFFF0 lie outside the image"},
      {"no section at all", kHeader, "x.map: no section in the linker map"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    std::string error = ErrorOf(row.text);
    // The empty case needs an exact comparison, because find("") succeeds in any string and would
    // let every error pass.
    if (row.error.empty())
      EXPECT_EQ(error, "");
    else
      EXPECT_NE(error.find(row.error), std::string::npos) << error;
  }
}

}  // namespace
