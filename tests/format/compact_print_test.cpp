// Compact formatter: conversions, room limits (also inside conversions and nested calls),
// status names, number and width reading, and null pointers.
#include "format/compact_print.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "format/format_args.h"
#include "format/guarded_buffer.h"

namespace {

using format_test::kGuid;
using format_test::kHighGuid;
using format_test::Ptr;
using format_test::Signed;

// Checks the compact formatter and its helpers for numbers, widths and status names by comparing
// exact output. The table tests go through CheckCompactRows(), which gives each row a guarded
// buffer and calls RunCompact(); that wraps the row's 64-bit slots in an argument list and calls
// the core. The other tests call the core, the variadic entries or a helper directly, mainly for
// return values, null pointers and end positions.
INT64 RunCompact(GuardedBuffer &out, UINTN size, const char *format, std::vector<UINT64> slots) {
  ArgList args{slots.data(), slots.size(), 0};
  return CompactPrintCore(out.Chars(), size, format, &args);
}

// A nonzero size counts the terminator, so size 5 leaves room for four characters. Slots are raw
// 64-bit values in the order the format consumes them, including any taken by a '*' width.
struct CompactRow {
  const char *name;
  UINTN size;  // 0: no limit
  const char *format;
  std::vector<UINT64> slots;
  std::string expected;
};

void CheckCompactRows(const std::vector<CompactRow> &rows) {
  for (const CompactRow &row : rows) {
    SCOPED_TRACE(row.name);
    // With a limit the buffer is exactly as long as the limit, so a single byte too many lands
    // outside it. Without one the formatter does not stop by itself, and expected texts must stay
    // below 256 characters.
    GuardedBuffer out(row.size == 0 ? 256 : row.size);
    INT64 result = RunCompact(out, row.size, row.format, row.slots);
    // The result counts the characters stored, without the terminator. For cut text that is the
    // cut length, not the full length snprintf would report.
    EXPECT_EQ(result, static_cast<INT64>(row.expected.size()));
    EXPECT_TRUE(out.HoldsText(row.expected));
  }
}

// Without 'l', numbers use only the low 32 bits of their slot: 0xFFFFFFFF00000005 prints as 5 with
// %d, and 0x123456789 as 23456789 with %x. %p takes all 64 bits and prints upper case with or
// without 'l'. %S and %c keep the low byte of a character, so U+0141 becomes 0x41, 'A'.
TEST(CompactPrint, ConversionsGiveTheirText) {
  // Padding goes in front of the sign, also when it is zeros: -42 with %05d gives "00-42". Strings
  // and characters take no padding, but a '*' still uses up its slot, so in "%*s|%d" the 9 is the
  // width and %d receives 7. An unnamed status prints in hex without its error bit:
  // 0x8000000000000064 gives "Status Code(64)".
  CheckCompactRows({
      {"slot designation", 0, "%s", {Ptr("M.2-HC CPU2 PCI-E 3.0 X4")}, "M.2-HC CPU2 PCI-E 3.0 X4"},
      {"plain text", 0, "abcdef", {}, "abcdef"},
      {"%a", 0, "<%a>", {Ptr("xy")}, "<xy>"},
      {"%S low bytes", 0, "%S", {Ptr(u"W\u0141de")}, "WAde"},
      {"%c low 8 bits", 0, "%c", {0x141}, "A"},
      {"%%", 0, "100%%", {}, "100%"},
      {"%08x", 0, "%08x", {0x1A}, "0000001a"},
      {"%8X", 0, "%8X", {0x1A}, "      1A"},
      {"%x of -1", 0, "%x", {Signed(-1)}, "ffffffff"},
      {"%x bit 31", 0, "%x", {0x80000000}, "80000000"},
      {"%x low 32 bits", 0, "%x", {0x123456789ULL}, "23456789"},
      {"%lx of -1", 0, "%lx", {Signed(-1)}, "ffffffffffffffff"},
      {"%lX of -1", 0, "%lX", {Signed(-1)}, "FFFFFFFFFFFFFFFF"},
      {"%lx 64 bits", 0, "%lx", {0x123456789ABCDEF0ULL}, "123456789abcdef0"},
      {"%p", 0, "%p", {0x1234}, "1234"},
      {"%p 64 bits upper", 0, "%p", {0xFFFFFFFF0000ABCDULL}, "FFFFFFFF0000ABCD"},
      {"%lp", 0, "%lp", {0xabcdef}, "ABCDEF"},
      {"%d smallest 32-bit", 0, "%d", {Signed(-2147483648LL)}, "-2147483648"},
      {"%d low 32 bits", 0, "%d", {0xFFFFFFFF00000005ULL}, "5"},
      {"%i", 0, "%i", {Signed(-7)}, "-7"},
      {"%ld smallest 64-bit", 0, "%ld", {0x8000000000000000ULL}, "-9223372036854775808"},
      {"%li", 0, "%li", {0x7FFFFFFFFFFFFFFFULL}, "9223372036854775807"},
      {"%d zero", 0, "%d", {0}, "0"},
      {"%05d negative", 0, "%05d", {Signed(-42)}, "00-42"},
      {"%5d negative", 0, "%5d", {Signed(-42)}, "  -42"},
      {"%*d", 0, "%*d", {6, 42}, "    42"},
      {"%0*d", 0, "%0*d", {5, 42}, "00042"},
      {"width after blanks", 0, "% 5d", {42}, "   42"},
      {"width after '+'", 0, "%+5d", {42}, "   42"},
      {"width below length", 0, "%2d", {12345}, "12345"},
      {"%08lx", 0, "%08lx", {0xABC}, "00000abc"},
      {"%5s takes no pad", 0, "%5s", {Ptr("ab")}, "ab"},
      {"%*s consumes the width", 0, "%*s|%d", {9, Ptr("ab"), 7}, "ab|7"},
      {"%5c takes no pad", 0, "%05c", {'A'}, "A"},
      {"%g", 0, "%g", {Ptr(&kGuid)}, "7739f24c-93d7-11d4-9a3a-0090273fc14d"},
      {"%G", 0, "%G", {Ptr(&kGuid)}, "7739F24C-93D7-11D4-9A3A-0090273FC14D"},
      {"%g bit 31", 0, "%g", {Ptr(&kHighGuid)}, "dbc9fd21-fad8-45b0-9e78-27158867cc93"},
      {"%g in text", 0, "{%G}", {Ptr(&kGuid)}, "{7739F24C-93D7-11D4-9A3A-0090273FC14D}"},
      {"%r success", 0, "%r", {0}, "EFI_SUCCESS"},
      {"%r not found", 0, "%r", {0x800000000000000EULL}, "EFI_NOT_FOUND"},
      {"%r unnamed", 0, "%r", {0x8000000000000064ULL}, "Status Code(64)"},
      {"%r bare error bit", 0, "%r", {0x8000000000000000ULL}, "Status Code(0)"},
      {"%r unnamed warning", 0, "%r", {0x2A}, "Status Code(2A)"},
      {"%r then text", 0, "%r.", {3}, "EFI_WARN_WRITE_FAILURE."},
  });
}

// An unknown conversion character leaves the slots alone: in "%u%d" the 5 goes to %d. A '*' is
// consumed before the conversion is known, so "%*q%d" spends 4 on the width and prints 9. In
// "%l5d" the '5' already stands in the conversion's place, prints itself, and the 'd' follows as
// plain text. A sequence broken off by the end of the format prints nothing.
TEST(CompactPrint, OtherCharactersPrintThemselvesAndConsumeNothing) {
  CheckCompactRows({
      {"%u", 0, "%u%d", {5}, "u5"},
      {"%ls", 0, "%ls%d", {7}, "s7"},
      {"%lc", 0, "%lc", {}, "c"},
      {"%q", 0, "%q", {}, "q"},
      {"%D is not %d", 0, "%D%d", {3}, "D3"},
      {"'*' still consumes", 0, "%*q%d", {4, 9}, "q9"},
      {"'%' at the end", 0, "abc%", {}, "abc"},
      {"'%0' at the end", 0, "abc%0", {}, "abc"},
      {"'%5' at the end", 0, "abc%5", {}, "abc"},
      {"'%l' at the end", 0, "abc%l", {}, "abc"},
      {"'%*' at the end", 0, "abc%*", {3}, "abc"},
      {"'l' only before the conversion", 0, "%l5d", {}, "5d"},
  });
}

// A '-' width or a negative '*' width is above 2^31 - 1 as an unsigned count and gives no
// padding at all, with or without a size limit.
TEST(CompactPrint, NegativeWidthGivesNoPadding) {
  // The '-' is part of the number here and does not mean left alignment: "%-5d" reads width -5,
  // which is 0xFFFFFFFB unsigned and too large to pad. The largest width that does pad,
  // 0x7FFFFFFF, is tried only with a size limit, because without one it would write over two
  // thousand million blanks. With size 10 nine blanks fill the room and the number is never
  // reached.
  CheckCompactRows({
      {"'-' width", 0, "%-5d|", {42}, "42|"},
      {"'-' zero width", 0, "%0-5x|", {0x1F}, "1f|"},
      {"negative '*'", 0, "%*d|", {Signed(-5), 42}, "42|"},
      {"'*' of 2^31", 0, "%*d|", {0x80000000, 42}, "42|"},
      {"'*' of 2^32 - 1", 0, "%0*d|", {0xFFFFFFFF, 42}, "42|"},
      {"smallest width", 0, "%-2147483648d|", {42}, "42|"},
      {"'-' width, limited", 8, "%-100d|", {42}, "42|"},
      {"largest width, limited", 10, "%*d", {0x7FFFFFFF, 42}, "         "},
      {"'*' high bits ignored", 0, "%*d", {0xFFFFFFFF00000003ULL, 7}, "  7"},
  });
}

// %g, %G and %r print through a nested call that must respect what is left of the outer room. In
// "ab%G" with size 8, two characters are used, six bytes remain, and one is for the terminator, so
// five digits fit: "7739F". Size 0 stands for no limit, so a used-up room must not be passed on as
// 0. After the nested text the outer call continues with the next slot, as the last row shows.
TEST(CompactPrint, RoomCutsTheTextEvenInsideConversions) {
  CheckCompactRows({
      {"plain text", 5, "abcdef", {}, "abcd"},
      {"string", 3, "%s", {Ptr("abcdef")}, "ab"},
      {"characters", 3, "%c%c%c", {'x', 'y', 'z'}, "xy"},
      {"16-bit string", 4, "%S", {Ptr(u"abcdef")}, "abc"},
      {"exact fit", 7, "abcdef", {}, "abcdef"},
      {"Size 2", 2, "%s", {Ptr("abc")}, "a"},
      {"inside the pad", 4, "%05d", {42}, "000"},
      {"inside the digits", 3, "%d", {Signed(-42)}, "-4"},
      {"inside a hex number", 5, "%08x", {0x1A}, "0000"},
      {"'%%' as the last place", 3, "a%%b", {}, "a%"},
      {"nested %g", 10, "%g", {Ptr(&kGuid)}, "7739f24c-"},
      {"nested %G", 10, "%G", {Ptr(&kGuid)}, "7739F24C-"},
      {"nested %G after text", 8, "ab%G", {Ptr(&kGuid)}, "ab7739F"},
      {"nested %r name", 6, "%r", {0x800000000000000EULL}, "EFI_N"},
      {"nested %r after text", 13, "ab%rZ", {0}, "abEFI_SUCCES"},
      {"nested %r fits exactly", 12, "%r!", {0}, "EFI_SUCCESS"},
      {"nested unnamed status", 8, "%r", {0x8000000000000064ULL}, "Status "},
      {"nested unnamed status, hex cut", 14, "%r", {0x80000000000ABCDEULL}, "Status Code(A"},
      {"text after nested call", 0, "%rX%d", {0, 5}, "EFI_SUCCESSX5"},
  });
}

// A null pointer prints nothing but still consumes its slot; otherwise the %d that follows would
// print 0 instead of 7.
TEST(CompactPrint, NullStringAndGuidPointersPrintNothing) {
  CheckCompactRows({
      {"%s", 0, "[%s]%d", {0, 7}, "[]7"},
      {"%a", 0, "[%a]%d", {0, 7}, "[]7"},
      {"%S", 0, "[%S]%d", {0, 7}, "[]7"},
      {"%g", 0, "[%g]%d", {0, 7}, "[]7"},
      {"%G", 0, "[%G]%d", {0, 7}, "[]7"},
  });
}

// Past the last slot every read gives 0, which then follows the usual rules: a null string or GUID
// prints nothing, and status 0 prints as EFI_SUCCESS.
TEST(CompactPrint, MissingArgumentsReadAsZero) {
  CheckCompactRows({
      {"second number", 0, "%d,%x", {1}, "1,0"},
      {"string", 0, "[%s]", {}, "[]"},
      {"guid", 0, "[%g]", {}, "[]"},
      {"status", 0, "%r", {}, "EFI_SUCCESS"},
  });
  GuardedBuffer out(32);
  // A null argument list behaves like an empty one, so the result is "0||", three characters.
  EXPECT_EQ(CompactPrintCore(out.Chars(), 0, "%d|%s|", nullptr), 3);
  EXPECT_TRUE(out.HoldsText("0||"));
}

// Size 1 has room for the terminator alone. The result 0 means an empty but terminated text,
// unlike the -1 for null pointers.
TEST(CompactPrint, SizeOneWritesOnlyTheTerminator) {
  GuardedBuffer out(1);
  EXPECT_EQ(RunCompact(out, 1, "abc%d", {5}), 0);
  EXPECT_TRUE(out.HoldsText(""));
}

TEST(CompactPrint, NullDestinationOrFormatWritesNothing) {
  UINT64 slot = 5;
  ArgList args{&slot, 1, 0};
  EXPECT_EQ(CompactPrintCore(nullptr, 10, "%d", &args), -1);
  GuardedBuffer out(16);
  EXPECT_EQ(CompactPrintCore(out.Chars(), 16, nullptr, &args), -1);
  EXPECT_EQ(CompactPrintCore(out.Chars(), 0, nullptr, &args), -1);
  // Not even a terminator is written when the format is null, so after -1 a caller must not read
  // the buffer as text.
  EXPECT_TRUE(out.OnlyFirstBytesWritten(0));
}

// The variadic entries pack typed arguments into slots: signed values widen with their sign,
// unsigned ones do not, pointers keep their address.
TEST(CompactPrint, VariadicEntriesPackTypedArguments) {
  GuardedBuffer out(128);
  // The INT32 -5 prints as -5 with %ld only because its slot was sign-extended; zero-extended it
  // would be 4294967291. The UINT32 must not be extended that way, or %lx would show sixteen f's
  // instead of eight.
  EXPECT_EQ(CompactPrint(out.Chars(), "%s|%ld|%lx|%c|%r", "M.2", static_cast<INT32>(-5),
                         static_cast<UINT32>(0xFFFFFFFF), 'q', EFI_NOT_FOUND),
            31);
  EXPECT_TRUE(out.HoldsText("M.2|-5|ffffffff|q|EFI_NOT_FOUND"));

  GuardedBuffer limited(6);
  // Size 6 keeps five characters of "123-456", cutting inside the second number.
  EXPECT_EQ(CompactPrintN(limited.Chars(), 6, "%d-%d", 123, 456), 5);
  EXPECT_TRUE(limited.HoldsText("123-4"));

  GuardedBuffer unlimited(16);
  EXPECT_EQ(CompactPrintN(unlimited.Chars(), 0, "abcdef"), 6);
  EXPECT_TRUE(unlimited.HoldsText("abcdef"));
}

// The digits come out in reverse and the result points at the last character written, so a caller
// prints the number by walking back from there to the start. For -42 the text is "24-" and the
// result points at the '-'. Hex takes negative values as two's complement, so -2 in 32 bits is
// fffffffe, stored as "efffffff".
TEST(NumberToText, WritesDigitsLeastSignificantFirst) {
  struct Row {
    INT64 value;
    UINTN base;
    BOOLEAN is64;
    std::string expected;
  };
  const std::vector<Row> rows = {
      {0, 10, FALSE, "0"},
      {123, 10, FALSE, "321"},
      {-42, 10, FALSE, "24-"},
      {INT64_MIN, 10, TRUE, "8085774586302733229-"},
      {INT64_MAX, 10, TRUE, "7085774586302733229"},
      {0x1A, 16, FALSE, "a1"},
      {-1, 16, FALSE, "ffffffff"},
      {-1, 16, TRUE, "ffffffffffffffff"},
      {INT64_MIN, 16, TRUE, "0000000000000008"},
      {-2, 16, FALSE, "efffffff"},
      {255, 7, FALSE, "552"},  // any base but 16 is decimal
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.expected);
    // The longest text is INT64_MIN in decimal, a sign and 19 digits, so the scratch area needs at
    // least 21 bytes with the terminator.
    GuardedBuffer scratch(kCompactScratchSize);
    CHAR8 *last = NumberToText(row.value, scratch.Chars(), row.base, row.is64);
    // Zero still writes one digit, so the result never lies before the start of the buffer.
    EXPECT_EQ(last, scratch.Chars() + row.expected.size() - 1);
    EXPECT_TRUE(scratch.HoldsText(row.expected));
  }
  EXPECT_EQ(NumberToText(5, nullptr, 10, FALSE), nullptr);
}

// Blanks are skipped first, then a '-' and after it a '+' are accepted, each optional and in that
// order. So "-+5" is -5, while "+-5" stops at the '-' with value 0 and end offset 1. Digits beyond
// the limit are still consumed after saturation: the 26-digit number gives 2147483647 with the end
// at offset 26. The end also moves past blanks and a sign when no digit follows, which strtol does
// not do.
TEST(TextToInt32, ReadsSignedDecimalAndSaturates) {
  struct Row {
    const char *text;
    INT32 expected;
    size_t endOffset;
  };
  const std::vector<Row> rows = {
      {"  -17x", -17, 5},
      {"2147483648", 2147483647, 10},
      {"2147483647", 2147483647, 10},
      {"-2147483648", -2147483647 - 1, 11},
      {"-2147483647", -2147483647, 11},
      {"-2147483649", -2147483647 - 1, 11},
      {"4294967300", 2147483647, 10},
      {"99999999999999999999999999", 2147483647, 26},
      {"-99999999999999999999999999", -2147483647 - 1, 27},
      {"18446744073709551621", 2147483647, 20},  // 2^64 + 5: saturated, not wrapped
      {"-18446744073709551621", -2147483647 - 1, 21},
      {"abc", 0, 0},
      {"", 0, 0},
      {" \t ", 0, 3},
      {"\t 42 ", 42, 4},
      {"-+5", -5, 3},
      {"+5", 5, 2},
      {"+-5", 0, 1},
      {"-", 0, 1},
      {"12 3", 12, 2},
      {"007", 7, 3},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.text);
    const CHAR8 *end = nullptr;
    EXPECT_EQ(TextToInt32(row.text, &end), row.expected);
    EXPECT_EQ(end, row.text + row.endOffset);
    EXPECT_EQ(TextToInt32(row.text, nullptr), row.expected);
  }
  // Starts out non-null so that the null found afterwards must have been stored by the call.
  const CHAR8 *end = "x";
  EXPECT_EQ(TextToInt32(nullptr, &end), 0);
  EXPECT_EQ(end, nullptr);
}

TEST(StatusName, NamesEveryStatusClass) {
  // The order is the code: the first name belongs to error 1 and the last to error 33 (0x21). A
  // name added or moved here shifts the codes after it.
  const std::vector<std::string> plainErrors = {
      "EFI_LOAD_ERROR",           "EFI_INVALID_PARAMETER",  "EFI_UNSUPPORTED",
      "EFI_BAD_BUFFER_SIZE",      "EFI_BUFFER_TOO_SMALL",   "EFI_NOT_READY",
      "EFI_DEVICE_ERROR",         "EFI_WRITE_PROTECTED",    "EFI_OUT_OF_RESOURCES",
      "EFI_VOLUME_CORRUPTED",     "EFI_VOLUME_FULL",        "EFI_NO_MEDIA",
      "EFI_MEDIA_CHANGED",        "EFI_NOT_FOUND",          "EFI_ACCESS_DENIED",
      "EFI_NO_RESPONSE",          "EFI_NO_MAPPING",         "EFI_TIMEOUT",
      "EFI_NOT_STARTED",          "EFI_ALREADY_STARTED",    "EFI_ABORTED",
      "EFI_ICMP_ERROR",           "EFI_TFTP_ERROR",         "EFI_PROTOCOL_ERROR",
      "EFI_INCOMPATIBLE_VERSION", "EFI_SECURITY_VIOLATION", "EFI_CRC_ERROR",
      "EFI_END_OF_MEDIA",         "EFI_UNDEFINED_29",       "EFI_UNDEFINED_30",
      "EFI_END_OF_FILE",          "EFI_INVALID_LANGUAGE",   "EFI_COMPROMISED_DATA",
  };
  struct Row {
    UINT64 status;
    const char *expected;  // nullptr: no name
  };
  // The top bits choose the class and the remaining bits the name. Bit 63 marks an error; with bit
  // 61 it selects the interrupt group, with bit 62 the DBE group. Without bit 63, bit 61 selects
  // the interrupt warnings, also when bit 62 is set. For 0x8000000100000001 an index cut to 32
  // bits would be 1 and wrongly give EFI_LOAD_ERROR.
  std::vector<Row> rows = {
      {0, "EFI_SUCCESS"},
      {0x8000000000000000ULL, nullptr},
      {0x8000000000000022ULL, nullptr},
      {0x8000000000000031ULL, nullptr},
      {0x8000000100000001ULL, nullptr},  // index is 64-bit, not cut to 32 bits
      {0xA000000000000000ULL, "EFI_INTERRUPT_PENDING"},
      {0xA000000000000001ULL, "EFI_REQUEST_UNLOAD_IMAGE"},
      {0xA000000000000002ULL, "EFI_NOT_AVAILABLE_YET"},
      {0xA000000000000003ULL, nullptr},
      {0xE000000000000000ULL, "EFI_INTERRUPT_PENDING"},  // class A is tested first
      {0xE000000000000002ULL, "EFI_NOT_AVAILABLE_YET"},
      {0xC000000000000000ULL, nullptr},
      {0xC000000000000001ULL, "EFI_DBE_EOF"},
      {0xC000000000000002ULL, "EFI_DBE_BOF"},
      {0xC000000000000003ULL, nullptr},
      {1, "EFI_WARN_UNKNOWN_GLYPH"},
      {2, "EFI_WARN_DELETE_FAILURE"},
      {3, "EFI_WARN_WRITE_FAILURE"},
      {4, "EFI_WARN_BUFFER_TOO_SMALL"},
      {5, nullptr},
      {0x4000000000000001ULL, nullptr},  // bit 62 alone is no warning class
      {0x2000000000000000ULL, "EFI_WARN_INTERRUPT_SOURCE_PENDING"},
      {0x2000000000000001ULL, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {0x6000000000000001ULL, "EFI_WARN_INTERRUPT_SOURCE_QUIESCED"},
      {0x2000000000000002ULL, nullptr},
  };
  for (size_t index = 1; index <= plainErrors.size(); ++index) {
    // The rows keep pointers into plainErrors, which is const and outlives them, so the pointers
    // stay valid.
    rows.push_back({0x8000000000000000ULL | index, plainErrors[index - 1].c_str()});
  }
  for (const Row &row : rows) {
    SCOPED_TRACE(testing::Message() << std::hex << row.status);
    const CHAR8 *name = StatusName(row.status);
    if (row.expected == nullptr) {
      EXPECT_EQ(name, nullptr);
    } else {
      ASSERT_NE(name, nullptr);
      EXPECT_STREQ(name, row.expected);
    }
  }
}

// The row names are decimal and the slots hexadecimal: 31 is 0x1F. Code 34 is the first past the
// named errors, and its fallback text shows it in hex as 22.
TEST(CompactPrint, StatusCodesAboveThirtyPrintTheirNames) {
  CheckCompactRows({
      {"31", 0, "%r", {0x800000000000001FULL}, "EFI_END_OF_FILE"},
      {"32", 0, "%r", {0x8000000000000020ULL}, "EFI_INVALID_LANGUAGE"},
      {"33", 0, "%r", {0x8000000000000021ULL}, "EFI_COMPROMISED_DATA"},
      {"34", 0, "%r", {0x8000000000000022ULL}, "Status Code(22)"},
  });
}

}  // namespace
