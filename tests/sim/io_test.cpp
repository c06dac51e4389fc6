// Text and JSON that the tool writes carry any byte that firmware memory, an image, a map or a
// board file put into them: the text has no raw control characters and the JSON stays JSON.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

#include "sim/io/json_file.h"
#include "sim/io/output_file.h"

namespace {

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
