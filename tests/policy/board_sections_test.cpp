// The board file's CMOS and outside-services sections.
#include <gtest/gtest.h>

#include "sim/boardfile/board_file.h"

namespace {

TEST(PolicyBoardSections, CmosBytesAndServicesAreRead) {
  // Index keys are strings read by their prefix: "0x58" is hexadecimal, while "16" is decimal and
  // lands at 16, not 0x16.
  sim::BoardConfig c = sim::ParseBoardText(
      "[cmos]\nbytes = { \"0x58\" = 2, \"16\" = 0xFF }\n[services]\nsetup_control = false\nsmbios "
      "= false\n",
      "t.toml");
  EXPECT_EQ(c.cmos.bytes.at(0x58), 2);
  EXPECT_EQ(c.cmos.bytes.at(16), 0xFF);
  EXPECT_FALSE(c.services.setup_control);
  EXPECT_FALSE(c.services.smbios);
}

TEST(PolicyBoardSections, BadEntriesAreRejected) {
  // One fault per text: index 0x80 is one too high, 256 overflows a byte, 1 is not a boolean, and
  // ipmi is no accepted service key.
  for (const char *text :
       {"[cmos]\nbytes = { \"0x80\" = 1 }\n", "[cmos]\nbytes = { \"0x58\" = 256 }\n",
        "[services]\nsmbios = 1\n", "[services]\nipmi = true\n"}) {
    SCOPED_TRACE(text);
    EXPECT_THROW(sim::ParseBoardText(text, "t.toml"), sim::BoardFileError);
  }
}

}  // namespace
