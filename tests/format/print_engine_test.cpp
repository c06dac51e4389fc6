// Full print engine: conversions and attributes, grouping and precision, status texts, line
// ends, limits, count-only mode, 16-bit format and output, and the helpers it is built from.
#include "format/print_engine.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "format/format_args.h"
#include "format/guarded_buffer.h"

namespace {

using format_test::kGuid;
using format_test::kHighGuid;
using format_test::Ptr;
using format_test::Signed;
// The seconds (58) are set but absent from the expected "12/31/2023  23:59", so the rows also show
// that '%t' stops at the minutes.
const EFI_TIME kNewYearsEve = {2023, 12, 31, 23, 59, 58, 0, 0, 0, 0, 0};
// One-digit fields prove the zero filling: month 1 and day 2 must come out as "01/02", and year 5
// as the four digits "0005".
const EFI_TIME kEarlyTime = {5, 1, 2, 3, 4, 0, 0, 0, 0, 0, 0};

// Size counts characters, terminator included, not bytes, so a caller asking for wide output needs
// an area of twice that many bytes. The slots are taken by value and stay alive for the whole
// call, which matters because the argument list only points at them.
UINTN RunEngine(GuardedBuffer &out, UINTN size, UINTN flags, const void *format,
                std::vector<UINT64> slots) {
  // The last member starts at 0, so reading begins at the first slot. An argument list that had
  // already been used would continue behind the slots it had consumed.
  ArgList args{slots.data(), slots.size(), 0};
  return PrintEngine(out.Area(), size, flags, format, &args);
}

// One call and its result. Slots are raw 64-bit values, so strings, GUIDs and times are passed as
// addresses and must outlive the check. The expected text leaves out the terminator, while size
// includes it.
struct EngineRow {
  const char *format;
  std::vector<UINT64> slots;
  std::string expected;
  UINTN size = 256;
};

// 8-bit format, 8-bit output; each row's text with its terminator and nothing else written.
void CheckEngineRows(const std::vector<EngineRow> &rows) {
  for (const EngineRow &row : rows) {
    SCOPED_TRACE(testing::Message() << "format \"" << row.format << "\" size " << row.size);
    // The area is exactly as large as the Size passed in, so the rear guard zone begins right
    // behind the last byte the engine may use. With size 4 and text "123" the terminator takes
    // offset 3, and a write at offset 4 is reported.
    GuardedBuffer out(row.size);
    // The returned count excludes the terminator, and for a cut text it is the number of
    // characters stored, not the number the full text would have needed.
    EXPECT_EQ(RunEngine(out, row.size, 0, row.format, row.slots), row.expected.size());
    EXPECT_TRUE(out.HoldsText(row.expected));
  }
}

// Lays out 16-bit text as bytes, low byte first, so that it can be placed at any address: 'd'
// becomes 0x64, 0x00. No terminator is added; the caller has to append two zero bytes.
std::vector<uint8_t> Wide(const std::u16string &text) {
  std::vector<uint8_t> bytes;
  for (char16_t c : text) {
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  return bytes;
}

// Without 'l' or 'L' only the low 32 bits of the slot count, and they carry the sign: 0xFFFFFFFF
// gives -1 and 0x100000005 gives 5. The flag rows fix the priorities: '-' beats '0', and '+' beats
// a space. Zero fill goes between sign and digits, so -42 in width 5 is "-0042".
TEST(PrintEngine, SignedDecimal) {
  CheckEngineRows({
      {"%d", {Signed(-42)}, "-42"},
      {"%5d", {Signed(-42)}, "  -42"},
      {"%-5d|", {Signed(-42)}, "-42  |"},
      {"%05d", {Signed(-42)}, "-0042"},
      {"%+d", {42}, "+42"},
      {"% d", {42}, " 42"},
      {"%+ d", {42}, "+42"},
      {"% 5d", {42}, "   42"},
      {"%+05d", {42}, "+0042"},
      {"%-05d|", {42}, "42   |"},
      {"%d", {Signed(-2147483648LL)}, "-2147483648"},
      {"%d", {0xFFFFFFFF}, "-1"},
      {"%d", {0x100000005ULL}, "5"},
      {"%ld", {0x8000000000000000ULL}, "-9223372036854775808"},
      {"%Ld", {0xFFFFFFFF}, "4294967295"},
      {"%ld", {0x7FFFFFFFFFFFFFFFULL}, "9223372036854775807"},
      {"%d", {0}, "0"},
  });
}

// 'x' and 'X' both print upper-case digits and differ in padding: 'X' fills its width with zeros
// unless '-' is given. 'p' also fills with zeros, but reads all 64 bits without an 'l' and takes
// no sign character. For 'u' a '+' has no effect, yet a space flag still puts a space in front.
TEST(PrintEngine, UnsignedAndHexadecimal) {
  CheckEngineRows({
      {"%u", {Signed(-1)}, "4294967295"},
      {"%lu", {Signed(-1)}, "18446744073709551615"},
      {"%+u", {5}, "5"},
      {"% u", {5}, " 5"},
      {"%x", {255}, "FF"},
      {"%8x", {255}, "      FF"},
      {"%8X", {255}, "000000FF"},
      {"%X", {255}, "FF"},
      {"%-8X|", {255}, "FF      |"},
      {"%x", {Signed(-1)}, "FFFFFFFF"},
      {"%x", {0x123456789ULL}, "23456789"},
      {"%lx", {Signed(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%Lx", {0x123456789ULL}, "123456789"},
      {"%+x", {26}, "+1A"},
      {"%p", {0x1234}, "1234"},
      {"%8p", {0x1234}, "00001234"},
      {"%+ p", {0x1234}, "1234"},
      {"%p", {0xFFFFFFFF00000000ULL}, "FFFFFFFF00000000"},
  });
}

// Separators count towards the width: "1,234" has 5 characters, so width 10 adds 5 spaces, and the
// '0' flag is dropped. Grouping also overrides a precision and leaves hexadecimal alone. A
// precision switches zero fill off, and precision 0 with value 0 prints no digits but keeps a
// requested sign. Each '*' takes a slot before the value does, so {6, 3, 7} means width 6,
// precision 3, value 7.
TEST(PrintEngine, GroupingAndPrecision) {
  CheckEngineRows({
      {"%,d", {1234567}, "1,234,567"},
      {"%,d", {Signed(-1234)}, "-1,234"},
      {"%,d", {0}, "0"},
      {"%,d", {999}, "999"},
      {"%,d", {1000}, "1,000"},
      {"%,d", {123456}, "123,456"},
      {"%,ld", {0x8000000000000000ULL}, "-9,223,372,036,854,775,808"},
      {"%,lu", {Signed(-1)}, "18,446,744,073,709,551,615"},
      {"%,010d", {1234}, "     1,234"},
      {"%,.5d", {12}, "12"},
      {"%,x", {0x12345}, "12345"},
      {"%.3d", {7}, "007"},
      {"%+.3d", {7}, "+007"},
      {"%05.3d", {7}, "  007"},
      {"%.0d", {0}, ""},
      {"%.0x", {0}, ""},
      {"%5.0d", {0}, "     "},
      {"%+.0d", {0}, "+"},
      {"%.*d", {4, 7}, "0007"},
      {"%*.*d", {6, 3, 7}, "   007"},
      {"%*d", {6, 42}, "    42"},
      {"%-*d|", {4, 7}, "7   |"},
  });
}

// A string precision both cuts and pads: "%.3a" shortens "abcdef" to "abc", while "%.5a" brings
// "ab" to five characters. The text for a null pointer obeys the precision too, hence "<nul". In
// 8-bit output a 16-bit character keeps just its low byte, so 0x0141 becomes 'A' (0x41). A zero
// character prints as a space, which keeps it from ending the text early.
TEST(PrintEngine, StringsAndCharacters) {
  CheckEngineRows({
      {"%a", {Ptr("ab")}, "ab"},
      {"%8a", {Ptr("ab")}, "      ab"},
      {"%-8a|", {Ptr("ab")}, "ab      |"},
      {"%.5a", {Ptr("ab")}, "   ab"},
      {"%.3a", {Ptr("abcdef")}, "abc"},
      {"%.a", {Ptr("abc")}, "a"},
      {"%a", {0}, "<null string>"},
      {"%s", {0}, "<null string>"},
      {"%S", {0}, "<null string>"},
      {"%10a", {0}, "<null string>"},
      {"%.4s", {0}, "<nul"},
      {"%s", {Ptr(u"wide")}, "wide"},
      {"%S", {Ptr(u"Wide")}, "Wide"},
      {"%.3s", {Ptr(u"abcdef")}, "abc"},
      {"%5s", {Ptr(u"ab")}, "   ab"},
      {"%s", {Ptr(u"\u0141b")}, "Ab"},
      {"%c", {0x41}, "A"},
      {"%c", {0}, " "},
      {"%c", {0x4142}, "B"},
      {"%c", {0x10041}, "A"},
      {"%3c", {'A'}, "  A"},
      {"%-3c|", {'A'}, "A  |"},
  });
}

// A status without a text falls back to its low 32 bits as eight hexadecimal digits. The index
// must be compared in full: 0x8000000100000001 has 1 in its low half, but it must print "00000001"
// and not the text of error 1.
TEST(PrintEngine, GuidTimeAndStatus) {
  CheckEngineRows({
      {"%g", {Ptr(&kGuid)}, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {"%g", {Ptr(&kHighGuid)}, "DBC9FD21-FAD8-45B0-9E78-27158867CC93"},
      {"%g", {0}, "<null guid>"},
      {"%40g|", {Ptr(&kGuid)}, "    7739F24C-93D7-11D4-9A3A-0090273FC14D|"},
      {"%.8g", {Ptr(&kGuid)}, "7739F24C"},
      {"%t", {Ptr(&kNewYearsEve)}, "12/31/2023  23:59"},
      {"%t", {Ptr(&kEarlyTime)}, "01/02/0005  03:04"},
      {"%t", {0}, "<null time>"},
      {"%20t|", {Ptr(&kNewYearsEve)}, "   12/31/2023  23:59|"},
      {"%r", {0}, "Success"},
      {"%r", {5}, "Warning Stale Data"},
      {"%r", {6}, "00000006"},
      {"%r", {0x8000000000000003ULL}, "Unsupported"},
      {"%r", {0x8000000000000021ULL}, "Compromised Data"},
      {"%r", {0x8000000000000022ULL}, "00000022"},
      {"%r", {0x8000000000000000ULL}, "00000000"},
      {"%r", {0x800000000000002AULL}, "0000002A"},
      {"%r", {0x8000000100000001ULL}, "00000001"},
      {"%r", {0x4000000000000000ULL}, "00000000"},
      {"%10r|", {0}, "   Success|"},
  });
}

// The order of this list matters. Entries 0 to 5 belong to the statuses 0 to 5, and entry 5 + n
// belongs to error n, which has bit 63 set.
TEST(PrintEngine, AllStatusTexts) {
  const std::vector<std::string> texts = {
      "Success",
      "Warning Unknown Glyph",
      "Warning Delete Failure",
      "Warning Write Failure",
      "Warning Buffer Too Small",
      "Warning Stale Data",
      "Load Error",
      "Invalid Parameter",
      "Unsupported",
      "Bad Buffer Size",
      "Buffer Too Small",
      "Not Ready",
      "Device Error",
      "Write Protected",
      "Out of Resources",
      "Volume Corrupt",
      "Volume Full",
      "No Media",
      "Media changed",
      "Not Found",
      "Access Denied",
      "No Response",
      "No mapping",
      "Time out",
      "Not started",
      "Already started",
      "Aborted",
      "ICMP Error",
      "TFTP Error",
      "Protocol Error",
      "Incompatible Version",
      "Security Violation",
      "CRC Error",
      "End of Media",
      "Reserved (29)",
      "Reserved (30)",
      "End of File",
      "Invalid Language",
      "Compromised Data",
  };
  // This has to stop the test on a mismatch, because the loops below index up to texts[38]. It
  // also fails when a text is added to the engine but not to this list.
  ASSERT_EQ(texts.size(), kPrintStatusTextCount);
  std::vector<EngineRow> rows;
  for (UINT64 status = 0; status <= 5; ++status) rows.push_back({"%r", {status}, texts[status]});
  for (UINT64 index = 1; index <= 33; ++index) {
    // Error 1 maps to texts[6], "Load Error", and error 33 to texts[38], "Compromised Data".
    rows.push_back({"%r", {0x8000000000000000ULL | index}, texts[5 + index]});
  }
  CheckEngineRows(rows);
}

// "\n", "\n\r" and "\r\n" each give one "\r\n", while a lone "\r" stays as it is. Pairs are taken
// from the left, so "\n\r\n" is the pair "\n\r" followed by "\n" and gives two line ends. Behind a
// '%' with a width the line end counts as two characters: "%5\n" yields three spaces first.
TEST(PrintEngine, LineEnds) {
  CheckEngineRows({
      {"a\nb", {}, "a\r\nb"},
      {"a\n\rb", {}, "a\r\nb"},
      {"a\r\nb", {}, "a\r\nb"},
      {"a\rb", {}, "a\rb"},
      {"\r\r", {}, "\r\r"},
      {"\n\n", {}, "\r\n\r\n"},
      {"\n\r\n", {}, "\r\n\r\n"},
      {"%\n", {}, "\r\n"},
      {"%\r\n", {}, "\r\n"},
      {"%\rx", {}, "\rx"},
      {"%5\n|", {}, "   \r\n|"},
  });
}

// An unknown conversion prints its own character, padded to the width, and takes no argument: in
// "%i%d" the value 3 goes to '%d'. Conversion letters are case-sensitive here, as '%G' and '%D'
// show. A format that ends inside an element prints no character for it, but a width already read
// still gives its spaces.
TEST(PrintEngine, OtherCharactersAndTheFormatEnd) {
  CheckEngineRows({
      {"%%", {}, "%"},
      {"%5%", {}, "    %"},
      {"%q", {}, "q"},
      {"%i%d", {3}, "i3"},
      {"%G%D", {}, "GD"},
      {"%5q", {}, "    q"},
      {"%-3q|", {}, "q  |"},
      {"abc%", {}, "abc"},
      {"abc%5", {}, "abc     "},
      {"abc%-3", {}, "abc   "},
      {"abc%l", {}, "abc"},
      {"abc%,", {}, "abc"},
  });
}

// A format asking for more arguments than were passed reads 0 for each missing one.
TEST(PrintEngine, MissingArgumentsReadAsZero) {
  // Width arguments follow the same rule: "%*d" without slots reads width 0 and then value 0.
  CheckEngineRows({
      {"%d %s %a %g %t %r %c|",
       {},
       "0 <null string> <null string> <null guid> <null time> Success  |"},
      {"%*d", {}, "0"},
      {"%d,%x", {1}, "1,0"},
  });
  GuardedBuffer out(32);
  // A null argument list must behave like an empty one instead of being read through.
  EXPECT_EQ(PrintEngine(out.Area(), 32, 0, "%d|%a|", nullptr), 16u);
  EXPECT_TRUE(out.HoldsText("0|<null string>|"));
}

// A size of n leaves n - 1 characters, and the cut may fall inside digits, separators, padding or
// a GUID. Even a line end can be split: "a\nb" with size 3 gives "a\r". The last row is the exact
// fit, where size 4 holds "abc" and its terminator uncut.
TEST(PrintEngine, TextIsCutAtTheRoomEvenInsideAnElement) {
  CheckEngineRows({
      {"%d", {123456}, "123", 4},
      {"%,d", {1234567}, "1,23", 5},
      {"%5d", {42}, "  ", 3},
      {"%05d", {Signed(-42)}, "-004", 5},
      {"%-5d|", {42}, "42", 3},
      {"%-5d|", {42}, "42 ", 4},
      {"a\nb", {}, "a\r\n", 4},
      {"a\nb", {}, "a\r", 3},
      {"%g", {Ptr(&kGuid)}, "7739F24C-", 10},
      {"%r", {0x8000000000000003ULL}, "Unsup", 6},
      {"%t", {Ptr(&kNewYearsEve)}, "12/31", 6},
      {"%s", {Ptr(u"xyz")}, "x", 2},
      {"abc", {}, "abc", 4},
  });
}

TEST(PrintEngine, LongTextStopsAtSize512) {
  const std::string text(600, 'x');
  // The temporary 16-bit string lives until the end of this whole statement, so its address is
  // good while the rows are checked. Storing the rows in a variable first would leave that slot
  // dangling.
  CheckEngineRows({
      {text.c_str(), {}, std::string(511, 'x'), 512},
      {"%a", {Ptr(text.c_str())}, std::string(511, 'x'), 512},
      {"%s", {Ptr(std::u16string(600, u'y').c_str())}, std::string(511, 'y'), 512},
  });
}

TEST(PrintEngine, SizeLimits) {
  {
    SCOPED_TRACE("Size 1 writes only the terminator");
    GuardedBuffer out(1);
    EXPECT_EQ(RunEngine(out, 1, 0, "abc", {}), 0u);
    EXPECT_TRUE(out.HoldsText(""));
  }
  {
    SCOPED_TRACE("Size 0 writes nothing");
    // The area is larger than the Size of 0 passed below, so even a lone terminator would be
    // noticed.
    GuardedBuffer out(8);
    EXPECT_EQ(RunEngine(out, 0, 0, "abc", {}), 0u);
    EXPECT_TRUE(out.OnlyFirstBytesWritten(0));
  }
  {
    SCOPED_TRACE("Size 1,000,001 writes nothing");
    GuardedBuffer out(8);
    // The limit applies to Size in characters and is the same in all three modes. The area has
    // just 8 bytes, since a refused call must not touch it at all.
    EXPECT_EQ(RunEngine(out, kPrintMaxLength + 1, 0, "abc", {}), 0u);
    EXPECT_EQ(RunEngine(out, kPrintMaxLength + 1, kPrintCountOnly, "abc", {}), 0u);
    EXPECT_EQ(RunEngine(out, kPrintMaxLength + 1, kPrintWideOutput, "abc", {}), 0u);
    EXPECT_TRUE(out.OnlyFirstBytesWritten(0));
  }
  {
    SCOPED_TRACE("Size 1,000,000 is accepted");
    GuardedBuffer out(kPrintMaxLength);
    EXPECT_EQ(RunEngine(out, kPrintMaxLength, 0, "abc", {}), 3u);
    EXPECT_TRUE(out.HoldsText("abc"));
  }
}

TEST(PrintEngine, UnusableCallsWriteNothing) {
  GuardedBuffer out(16);
  // A null buffer is refused here because count-only mode is not requested; with that flag the
  // same pointer is accepted, as the counting tests show.
  EXPECT_EQ(PrintEngine(nullptr, 16, 0, "abc", nullptr), 0u);
  EXPECT_EQ(RunEngine(out, 16, 0, nullptr, {}), 0u);
  EXPECT_EQ(RunEngine(out, 0, kPrintCountOnly, nullptr, {}), 0u);
  EXPECT_EQ(RunEngine(out, 16, kPrintWideFormat, nullptr, {}), 0u);
  EXPECT_TRUE(out.OnlyFirstBytesWritten(0));
}

TEST(PrintEngine, FormatLongerThanTheLimitIsRefused) {
  std::string format(kPrintMaxLength, 'f');
  // Count-only mode without a buffer checks the exact limit without storing a million characters
  // of output.
  EXPECT_EQ(PrintEngine(nullptr, 0, kPrintCountOnly, format.c_str(), nullptr), kPrintMaxLength);
  format.push_back('f');
  // One character too many yields 0: the format is refused as a whole, not processed up to the
  // limit.
  EXPECT_EQ(PrintEngine(nullptr, 0, kPrintCountOnly, format.c_str(), nullptr), 0u);
  GuardedBuffer out(16);
  EXPECT_EQ(RunEngine(out, 16, 0, format.c_str(), {}), 0u);
  EXPECT_TRUE(out.OnlyFirstBytesWritten(0));

  std::u16string wide(kPrintMaxLength + 1, u'w');
  // The same buffer can be used again because the calls before it must have left its pattern
  // intact. The 16-bit format starts one character too long and is then shortened to the limit,
  // which counts characters, not bytes.
  EXPECT_EQ(RunEngine(out, 16, kPrintWideFormat, wide.c_str(), {}), 0u);
  wide.pop_back();
  EXPECT_EQ(PrintEngine(nullptr, 0, kPrintCountOnly | kPrintWideFormat, wide.c_str(), nullptr),
            kPrintMaxLength);
  EXPECT_TRUE(out.OnlyFirstBytesWritten(0));
}

TEST(PrintEngine, CountOnlyCountsWithoutWriting) {
  struct Row {
    const char *format;
    std::vector<UINT64> slots;
    UINTN expected;
  };
  // The counts are those of the finished text: "a\nb" is 4 because its line end grows to two
  // characters, 1234567 with grouping is 7 digits plus 2 separators, and a GUID is 32 digits plus
  // 4 hyphens.
  const std::vector<Row> rows = {
      {"%5a", {Ptr("abcdefgh")}, 8},
      {"%-10d", {7}, 10},
      {"a\nb", {}, 4},
      {"%,d", {1234567}, 9},
      {"%r", {6}, 8},
      {"%g", {Ptr(&kGuid)}, 36},
      {"", {}, 0},
      {"%.0d", {0}, 0},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.format);
    GuardedBuffer out(16);
    // Size 0: the buffer is ignored.
    EXPECT_EQ(RunEngine(out, 0, kPrintCountOnly, row.format, row.slots), row.expected);
    // Wide output must not double the result, as the count is in characters.
    EXPECT_EQ(RunEngine(out, 0, kPrintCountOnly | kPrintWideOutput, row.format, row.slots),
              row.expected);
    // A buffer with room: the count is not limited by it, and nothing is written.
    EXPECT_EQ(RunEngine(out, 4, kPrintCountOnly, row.format, row.slots), row.expected);
    // No buffer with a size: nothing limits the count.
    ArgList args{row.slots.data(), row.slots.size(), 0};
    // The engine is called directly here because RunEngine passes the address of an area and
    // cannot pass a null buffer.
    EXPECT_EQ(PrintEngine(nullptr, 4, kPrintCountOnly, row.format, &args), row.expected);
    // A buffer of Size 1: the output position already stands at the end.
    EXPECT_EQ(RunEngine(out, 1, kPrintCountOnly, row.format, row.slots), 0u);
    EXPECT_TRUE(out.OnlyFirstBytesWritten(0));
  }
}

// A count-only run adds a padding run at once instead of character by character.
TEST(PrintEngine, CountOnlyHandlesHugeWidths) {
  // A loop over 2^40 padding characters would practically hang the test. With a 32-bit UINTN the
  // largest positive signed value is used instead. The digit 7 lies inside the width, so the
  // result equals the width itself.
  const UINT64 width = sizeof(UINTN) == 8 ? (1ULL << 40) : 0x7FFFFFFFULL;
  EXPECT_EQ(PrintToBuffer(nullptr, 0, kPrintCountOnly, "%*d", width, 7), (UINTN)width);
}

// Padding has to stop at the buffer's end whichever side it is on. With size 8, "%-*d|" stores the
// 7 and six spaces, and the '|' behind the padding is lost. A huge precision is cut the same way,
// leaving seven zeros.
TEST(PrintEngine, HugeWidthStopsAtTheEndOfTheBuffer) {
  CheckEngineRows({
      {"%*d", {Signed(-1), 7}, "", 1},
      {"%*d|", {1ULL << 40, 7}, "       ", 8},
      {"%-*d|", {1ULL << 40, 7}, "7      ", 8},
      {"%.*d", {1ULL << 40, 7}, "0000000", 8},
      {"%*d|", {Signed(-5), 7}, "7|", 8},  // wraps to a width below the text: no padding
  });
}

// Size is in characters but expectedBytes is in bytes, low byte first. The terminator's two zero
// bytes must be listed, because the check derives the character count from the length of this
// vector.
struct WideOutputRow {
  const char *name;
  UINTN size;
  const char *format;
  std::vector<UINT64> slots;
  std::vector<uint8_t> expectedBytes;  // terminator included
};

TEST(PrintEngine, WideOutputWritesTwoBytesPerCharacter) {
  const std::vector<WideOutputRow> rows = {
      {"8-bit string", 3, "%a", {Ptr("ab")}, {0x61, 0, 0x62, 0, 0, 0}},
      {"16-bit string", 8, "%s", {Ptr(u"\u0141b")}, {0x41, 0x01, 0x62, 0, 0, 0}},
      {"16-bit character", 8, "%c", {0x4142}, {0x42, 0x41, 0, 0}},
      {"line end", 8, "a\n", {}, {0x61, 0, 0x0D, 0, 0x0A, 0, 0, 0}},
      {"number", 8, "%d", {Signed(-5)}, {0x2D, 0, 0x35, 0, 0, 0}},
      {"cut", 2, "abc", {}, {0x61, 0, 0, 0}},
      {"cut padding", 3, "%5a", {Ptr("x")}, {0x20, 0, 0x20, 0, 0, 0}},
  };
  for (const WideOutputRow &row : rows) {
    SCOPED_TRACE(row.name);
    // Two bytes per character, so the guard zone again starts directly behind the permitted room.
    // The row "cut" with size 2 fills its four bytes completely.
    GuardedBuffer out(row.size * 2);
    // Half the bytes less the terminator gives the expected count: 6 bytes are 3 characters, of
    // which 2 are text. An empty expectedBytes would wrap this unsigned value.
    EXPECT_EQ(RunEngine(out, row.size, kPrintWideOutput, row.format, row.slots),
              row.expectedBytes.size() / 2 - 1);
    EXPECT_EQ(out.Bytes(row.expectedBytes.size()), row.expectedBytes);
    EXPECT_TRUE(out.OnlyFirstBytesWritten(row.expectedBytes.size()));
  }
}

TEST(PrintEngine, WideFormatIsReadInSixteenBitCharacters) {
  {
    SCOPED_TRACE("16-bit format, 8-bit output");
    GuardedBuffer out(32);
    EXPECT_EQ(PrintToBuffer(out.Area(), 32, kPrintWideFormat, u"%a|%d\n\u0141", "ab", 7), 7u);
    EXPECT_TRUE(out.HoldsText("ab|7\r\nA"));
  }
  {
    SCOPED_TRACE("a character above 0xFF after '%' is no conversion");
    GuardedBuffer out(32);
    // The low byte of 0x0164 is 'd'. Cutting the character to 8 bits before looking it up would
    // select the decimal conversion and print 5; it must be looked up whole and cut only on
    // output.
    EXPECT_EQ(PrintToBuffer(out.Area(), 32, kPrintWideFormat, u"%\u0164", 5), 1u);
    EXPECT_TRUE(out.HoldsText("d"));
  }
  {
    SCOPED_TRACE("16-bit format, 16-bit output");
    GuardedBuffer out(16);
    // The size argument is 8 characters for an area of 16 bytes.
    EXPECT_EQ(
        PrintToBuffer(out.Area(), 8, kPrintWideFormat | kPrintWideOutput, u"%s=%d\u0141", u"x", 5),
        4u);
    const std::vector<uint8_t> expected = {'x', 0, '=', 0, '5', 0, 0x41, 0x01, 0, 0};
    EXPECT_EQ(out.Bytes(expected.size()), expected);
    EXPECT_TRUE(out.OnlyFirstBytesWritten(expected.size()));
  }
  {
    SCOPED_TRACE("16-bit format at an odd address");
    // One filler byte in front moves the format to an odd address, because the vector's own
    // storage starts at an even one. The engine therefore cannot rely on 16-bit alignment of its
    // format.
    std::vector<uint8_t> storage(1);
    std::vector<uint8_t> format = Wide(u"%d-%a");
    storage.insert(storage.end(), format.begin(), format.end());
    // These two zero bytes form the 16-bit terminator that Wide leaves out.
    storage.push_back(0);
    storage.push_back(0);
    GuardedBuffer out(32);
    // The address is taken only now, as the insertions above may have moved the storage.
    EXPECT_EQ(PrintToBuffer(out.Area(), 32, kPrintWideFormat, storage.data() + 1, 12, "z"), 4u);
    EXPECT_TRUE(out.HoldsText("12-z"));
  }
}

// Only the output width, format width and count-only bits are taken from the caller.
TEST(PrintEngine, CallerAttributeBitsAreIgnored) {
  GuardedBuffer out(32);
  // Were these bits honoured, the number would change visibly: 12345678 is BC614E in hexadecimal
  // and 12,345,678 with grouping.
  EXPECT_EQ(PrintToBuffer(out.Area(), 32,
                          kPrintLeftJustify | kPrintZeroFill | kPrintHex | kPrintGrouping |
                              kPrintPrecisionGiven,
                          "%5d", 12345678),
            8u);
  EXPECT_TRUE(out.HoldsText("12345678"));
}

TEST(PrintEngine, VariadicEntryPacksTypedArguments) {
  GuardedBuffer out(64);
  // Each argument must be widened by its own type. The INT8 needs its sign extended, or '%d' would
  // show 255. The UINT32 must be filled with zeros, or '%lx', which reads all 64 bits, would show
  // sixteen F digits.
  EXPECT_EQ(PrintToBuffer(out.Area(), 64, 0, "%d %u %lx %a %c %s %r", static_cast<INT8>(-1),
                          static_cast<UINT16>(65535), static_cast<UINT32>(0xFFFFFFFF), "s", u'Z',
                          u"w", EFI_NOT_FOUND),
            33u);
  EXPECT_TRUE(out.HoldsText("-1 65535 FFFFFFFF s Z w Not Found"));
}

TEST(PrintToBufferVa, FormatsEightBitTextWithTheArgumentList) {
  UINT64 slots[] = {Ptr("slot"), 4};
  ArgList args{slots, 2, 0};
  GuardedBuffer out(8);
  // This entry takes no flags. "slot 4" uses 6 of the 7 characters available, so only the "\r" of
  // the line end still fits.
  EXPECT_EQ(PrintToBufferVa(out.Chars(), 8, "%a %d\n", &args), 7u);
  EXPECT_TRUE(out.HoldsText("slot 4\r"));
}

TEST(FillChars, WritesWholeCharactersUpToTheEnd) {
  struct Row {
    const char *name;
    // Signed on purpose: zero and negative counts must write nothing, so a padding of width minus
    // length needs no check beforehand.
    INTN count;
    // Bytes per character: with 1 just the low byte is stored, with 2 the low byte and then the
    // high byte.
    UINTN step;
    // At most 8, the size of the area used for each row, since the end pointer is formed from it.
    size_t roomBytes;
    CHAR16 character;
    std::vector<uint8_t> expected;
  };
  const std::vector<Row> rows = {
      {"three bytes", 3, 1, 8, u'x', {'x', 'x', 'x'}},
      {"count 0", 0, 1, 8, u'x', {}},
      {"negative count", -2, 1, 8, u'x', {}},
      {"stops at the end", 5, 1, 2, u'x', {'x', 'x'}},
      {"low byte only", 2, 1, 8, 0x4142, {0x42, 0x42}},
      {"low then high byte", 2, 2, 8, 0x4142, {0x42, 0x41, 0x42, 0x41}},
      {"odd room keeps whole characters", 5, 2, 3, u'a', {0x61, 0}},
      {"no room", 5, 2, 0, u'a', {}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    GuardedBuffer out(8);
    CHAR8 *end = out.Chars() + row.roomBytes;
    CHAR8 *next = FillChars(out.Chars(), end, row.count, row.character, row.step);
    // The result points behind the last whole character, which need not be the end. With 3 bytes
    // of room and step 2 it is 2 bytes on, and the third byte keeps the pattern.
    EXPECT_EQ(next, out.Chars() + row.expected.size());
    EXPECT_EQ(out.Bytes(row.expected.size()), row.expected);
    EXPECT_TRUE(out.OnlyFirstBytesWritten(row.expected.size()));
  }
}

TEST(BoundedLength, StopsAtTheLimit) {
  // A null pointer counts as an empty string.
  EXPECT_EQ(BoundedAsciiLength(nullptr), 0u);
  EXPECT_EQ(BoundedAsciiLength(""), 0u);
  EXPECT_EQ(BoundedAsciiLength("abc"), 3u);
  std::vector<CHAR8> ascii(kPrintMaxLength, 'x');
  ascii.push_back(0);
  EXPECT_EQ(BoundedAsciiLength(ascii.data()), kPrintMaxLength);
  ascii.back() = 'x';  // exactly 1,000,001 characters, none zero: nothing past them is read
  // A result of limit + 1 means "too long" and is distinct from a string of exactly the limit, so
  // a caller can tell the two apart without further reading.
  EXPECT_EQ(BoundedAsciiLength(ascii.data()), kPrintMaxLength + 1);

  EXPECT_EQ(BoundedWideLength(nullptr), 0u);
  EXPECT_EQ(BoundedWideLength(u""), 0u);
  EXPECT_EQ(BoundedWideLength(u"\u0100a"), 2u);  // a zero low byte alone ends nothing
  std::vector<CHAR16> wide(kPrintMaxLength, u'w');
  wide.push_back(0);
  EXPECT_EQ(BoundedWideLength(wide.data()), kPrintMaxLength);
  // The same limit holds for 16-bit text and counts characters, so twice as many bytes are read.
  wide.back() = u'w';
  EXPECT_EQ(BoundedWideLength(wide.data()), kPrintMaxLength + 1);
}

}  // namespace
