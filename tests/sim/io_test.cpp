// Text and JSON that the tool writes carry any byte that firmware memory, an image, a map or a
// board file put into them: the text has no raw control characters and the JSON stays JSON.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/io/hex_text.h"
#include "sim/io/json_file.h"
#include "sim/io/output_file.h"

namespace {

// The hand-written hex writes what the format strings it replaced wrote, for the smallest and
// largest values, widths the value fills, overflows and leaves short.
TEST(HexText, WritesWhatTheFormatStringsWrote) {
  const uint64_t values[] = {0,    1, 0xF, 0x10, 0xAB, 0xFFFF, 0x12345678, 0x8000000000000000ull,
                             ~0ull};
  for (uint64_t v : values)
    for (unsigned digits : {1u, 2u, 4u, 6u, 8u, 16u}) {
      SCOPED_TRACE(fmt::format("{:#x} in {} digits", v, digits));
      EXPECT_EQ(sim::HexText(v, digits), fmt::format("0x{:0{}X}", v, digits));
      EXPECT_EQ(sim::HexDigits(v, digits), fmt::format("{:0{}x}", v, digits));
    }
  EXPECT_EQ(sim::HexText(0xABC), "0xABC");
}

TEST(PrintableText, KeepsLinesAndUtf8AndEscapesEveryOtherByte) {
  const struct {
    const char *what;
    std::string in;
    std::string out;
  } rows[] = {
      {"plain text with line ends and tabs", "a\tb\nc\n", "a\tb\nc\n"},
      {"a NUL byte", std::string("ab\0cd", 5), "ab\\x00cd"},
      {"an escape sequence and a carriage return", "\x1B[31mred\r\n", "\\x1B[31mred\\x0D\n"},
      {"DEL", "a\x7F", "a\\x7F"},
      {"UTF-8 of two, three and four bytes", "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7",
       "\xC3\xA9 \xE2\x82\xAC \xF0\x9F\x94\xA7"},
      {"a byte that starts nothing",
       "a\xFF"
       "b",
       "a\\xFFb"},
      {"a stray continuation byte", "\x80", "\\x80"},
      {"a sequence cut short at the end", "ok\xE2\x82", "ok\\xE2\\x82"},
      {"a sequence cut short by ASCII",
       "\xC3"
       "A",
       "\\xC3A"},
      {"an overlong form", "\xC0\x80", "\\xC0\\x80"},
      {"a surrogate", "\xED\xA0\x80", "\\xED\\xA0\\x80"},
      {"past U+10FFFF", "\xF4\x90\x80\x80", "\\xF4\\x90\\x80\\x80"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.what);
    EXPECT_EQ(sim::PrintableText(row.in), row.out);
  }
}

TEST(JsonText, StaysJsonWhateverBytesAStringHolds) {
  nlohmann::json report = {{"smbios", {{"designation", "M.2\xFF\xC3"}}}, {"ok", "\xC3\xA9"}};
  std::string text = sim::JsonText(report, 2);
  nlohmann::json back = nlohmann::json::parse(text);
  EXPECT_EQ(back["smbios"]["designation"], "M.2\xEF\xBF\xBD\xEF\xBF\xBD");
  EXPECT_EQ(back["ok"], "\xC3\xA9");
}

}  // namespace
