// Both formatters against their frozen references (format/reference): typical debug messages cut
// at every size in every output mode, then random formats, arguments, sizes and flags from a
// fixed seed. The results, the argument slots consumed and every byte of a guarded output area,
// guard zones included, must agree.
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include "format/compact_print.h"
#include "format/format_args.h"
#include "format/guarded_buffer.h"
#include "format/print_engine.h"
#include "format/reference/compact_print_reference.h"
#include "format/reference/print_engine_reference.h"

namespace {

using format_test::kGuid;
using format_test::kHighGuid;
using format_test::Ptr;
using format_test::Signed;

// Both random tests run this many cases. Each test draws from one generator seeded once, so a case
// depends on all draws before it: adding or reordering a draw in a maker changes the later cases
// too.
constexpr int kRandomCases = 20000;

// The last two characters differ in kind: 0x00C4 lies past ASCII but fits in one byte, while
// 0x263A needs both bytes.
const CHAR16 kWideSlotName[] = u"M.2-HC CPU2 \u00C4\u263A";
const EFI_TIME kTime = {2023, 12, 31, 23, 59, 58, 0, 0, 0, 0, 0};

::testing::AssertionResult SameBytes(const GuardedBuffer &out, const GuardedBuffer &expected) {
  // Both buffers must have been built with the same area size, since the loop takes its bound from
  // the first and indexes the second with it.
  const std::vector<uint8_t> &a = out.AllBytes();
  const std::vector<uint8_t> &b = expected.AllBytes();
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i] != b[i]) {
      // Offsets count from the start of the output area, so a negative one lies in the front guard
      // zone: index kGuardBytes - 1 is reported as -1. The casts to long come before the
      // subtraction because size_t would wrap there.
      return ::testing::AssertionFailure()
             << "byte at area offset "
             << static_cast<long>(i) - static_cast<long>(GuardedBuffer::kGuardBytes) << " is "
             << int{a[i]} << ", the reference wrote " << int{b[i]};
    }
  }
  return ::testing::AssertionSuccess();
}

std::string Escaped(const std::u16string &text) {
  std::string out;
  for (char16_t c : text) {
    if (c >= 0x20 && c < 0x7F) {
      out += static_cast<char>(c);
    } else {
      char hex[12];
      std::snprintf(hex, sizeof hex, "\\u%04X", static_cast<unsigned>(c));
      out += hex;
    }
  }
  return out;
}

std::string Slots(const std::vector<UINT64> &slots) {
  std::string out;
  for (UINT64 slot : slots) {
    char hex[24];
    std::snprintf(hex, sizeof hex, " %llX", static_cast<unsigned long long>(slot));
    out += hex;
  }
  return out;
}

// ---- Print engine ------------------------------------------------------------------------------

struct EngineCall {
  // Held as 16-bit characters in every mode; EncodedFormat narrows it when the flags ask for an
  // 8-bit format.
  std::u16string format;
  std::vector<UINT64> slots;
  UINTN flags = 0;
  UINTN size = 0;
  size_t given = 0;        // slots passed; the rest read as 0
  bool oddFormat = false;  // a 16-bit format one byte off its alignment
  bool noBuffer = false;
  bool noFormat = false;
  bool noArguments = false;
  // Slots hold raw addresses of the inner vectors' bytes. Those bytes stay put when this vector
  // grows or the call is moved, but a copied call would own new bytes while its slots still
  // pointed at the first call's.
  std::vector<std::vector<uint8_t>> targets;  // what pointer slots point at
};

// Lists all slots, even those past the given count. Pointer slots show as plain addresses, which
// can differ from run to run, and the bytes they point at are not printed.
std::string Describe(const EngineCall &call) {
  return "format \"" + Escaped(call.format) + "\" slots" + Slots(call.slots) + " flags " +
         std::to_string(call.flags) + " size " + std::to_string(call.size) + " given " +
         std::to_string(call.given) + (call.oddFormat ? " odd" : "") +
         (call.noBuffer ? " no-buffer" : "") + (call.noFormat ? " no-format" : "") +
         (call.noArguments ? " no-arguments" : "");
}

// The format in the caller's character width, terminated, behind its filler byte if odd.
std::vector<uint8_t> EncodedFormat(const EngineCall &call) {
  // One filler byte or none. EngineAgrees passes the address just behind it, which puts every
  // 16-bit character of an odd format at an odd address.
  std::vector<uint8_t> bytes(call.oddFormat ? 1 : 0, 0x55);
  for (char16_t c : call.format) {
    // Low byte first. For an 8-bit format the high byte is dropped, so 0x263A would go out as
    // 0x3A, a colon; callers therefore keep characters above 0xFF out of 8-bit formats.
    bytes.push_back(static_cast<uint8_t>(c & 0xFF));
    if ((call.flags & kPrintWideFormat) != 0) bytes.push_back(static_cast<uint8_t>(c >> 8));
  }
  bytes.push_back(0);
  if ((call.flags & kPrintWideFormat) != 0) bytes.push_back(0);
  return bytes;
}

::testing::AssertionResult EngineAgrees(const EngineCall &call) {
  // The size of a call counts characters, not bytes, so 16-bit output of size 10 needs an area of
  // 20 bytes.
  const size_t step = (call.flags & kPrintWideOutput) != 0 ? 2 : 1;
  std::vector<uint8_t> format = EncodedFormat(call);
  const void *formatStart = call.noFormat ? nullptr : format.data() + (call.oddFormat ? 1 : 0);

  GuardedBuffer out(call.size * step);
  // Each formatter gets an argument list and an output area of its own, because a run moves Next
  // and writes the area. The format bytes and the slots are shared. Without arguments neither list
  // is passed on, so both Next values stay at their start and compare equal.
  ArgList args{call.slots.data(), call.given, 0};
  UINTN result = PrintEngine(call.noBuffer ? nullptr : out.Area(), call.size, call.flags,
                             formatStart, call.noArguments ? nullptr : &args);

  GuardedBuffer expectedOut(call.size * step);
  ArgList expectedArgs{call.slots.data(), call.given, 0};
  UINTN expected = format_reference::PrintEngine(call.noBuffer ? nullptr : expectedOut.Area(),
                                                 call.size, call.flags, formatStart,
                                                 call.noArguments ? nullptr : &expectedArgs);

  // The first difference ends the comparison, so a differing result hides what the slot count and
  // the bytes would have shown.
  if (result != expected) {
    return ::testing::AssertionFailure() << "result " << result << ", reference " << expected;
  }
  if (args.Next != expectedArgs.Next) {
    return ::testing::AssertionFailure()
           << "read " << args.Next << " slots, reference " << expectedArgs.Next;
  }
  return SameBytes(out, expectedOut);
}

struct EngineMessage {
  std::u16string format;
  std::vector<UINT64> slots;
};

// Both 32-bit halves are nonzero and have their top bit set. Cut to 32 bits it would print as
// ABCD1234, and sign-extended from there as FFFFFFFFABCD1234, so either slip shows in the text.
const UINT64 kAddress = 0xFEDC0000ABCD1234ULL;

// Pointer slots refer to string literals and namespace-scope constants, which outlive the returned
// vector, so these messages need no targets.
std::vector<EngineMessage> EngineMessages() {
  return {
      {u"%a: %r at 0x%016lx\n", {Ptr("PciRootBridge"), EFI_NOT_FOUND, kAddress}},
      {u"Bus %d of %d, %u devices\n", {3, 255, Signed(-1)}},
      {u"Protocol %g installed\n", {Ptr(&kGuid)}},
      {u"MAC %02x:%02x:%02x:%02x:%02x:%02x\n", {0x00, 0x1B, 0x21, 0xAB, 0xCD, 0xEF}},
      {u"Slot %s (%S)\n", {Ptr(kWideSlotName), 0}},
      {u"AmdS3SaveLib create BootScriptLock Event fail\n", {}},
      {u"%t|%5.2a|%-8c|%,ld|%+05d|% X|%p|%.3d\r\n\r%%%q%5",
       {Ptr(&kTime), Ptr("abcdef"), 0x263A, Signed(-1234567890123LL), 42, 0xBEEF, kAddress, 7}},
      {u"%r %r %r %r %g %a %s %t\r",
       {0, 5, 0x8000000000000021ULL, 0x800000000000002AULL, Ptr(&kHighGuid), 0, 0, 0}},
      {u"\u0125d%c\u263A\u0A0D|%-6s|\n\r%x", {0x0125, Ptr(kWideSlotName), 0xFFFFFFFF}},
  };
}

// The last engine message shows why this matters. Narrowed, its leading 0x0125 becomes 0x25, a
// '%', and with the 'd' behind it forms %d. That takes the slot meant for %c, %c takes the string
// pointer, and %-6s would follow 0xFFFFFFFF as an address.
bool HasWideCharacters(const std::u16string &text) {
  for (char16_t c : text)
    if (c > 0xFF) return true;
  return false;
}

// Every mode a caller can pick, at every size from 0 to a little past the whole text.
TEST(EngineDifferential, TypicalMessagesCutAtEverySize) {
  const UINTN modes[] = {0,
                         kPrintWideOutput,
                         kPrintWideFormat,
                         kPrintWideFormat | kPrintWideOutput,
                         kPrintCountOnly,
                         kPrintCountOnly | kPrintWideFormat | kPrintWideOutput};
  for (const EngineMessage &message : EngineMessages()) {
    for (UINTN flags : modes) {
      // An 8-bit format holds only the low byte of each character.
      if ((flags & kPrintWideFormat) == 0 && HasWideCharacters(message.format)) continue;
      for (UINTN size = 0; size < 120; ++size) {
        // The odd start is tried only for 16-bit formats, as 8-bit characters have no alignment to
        // miss.
        for (bool odd : {false, true}) {
          if (odd && (flags & kPrintWideFormat) == 0) continue;
          EngineCall call;
          call.format = message.format;
          call.slots = message.slots;
          call.given = message.slots.size();
          call.flags = flags;
          call.size = size;
          call.oddFormat = odd;
          // The text is built here, before noBuffer is set further down, so the count-only repeat
          // without a buffer runs under the same trace.
          SCOPED_TRACE(Describe(call));
          ASSERT_TRUE(EngineAgrees(call));
          if ((flags & kPrintCountOnly) != 0) {
            // Count-only calls run a second time with a null output pointer. The size stays as it
            // was, so a size without a buffer must give the same count in both engines.
            call.noBuffer = true;
            ASSERT_TRUE(EngineAgrees(call));
          }
        }
      }
    }
  }
}

// Random formats in the engine's language, with arguments that fit what each conversion reads.
class EngineCallMaker {
 public:
  explicit EngineCallMaker(uint64_t seed) : random_(seed) {}

  EngineCall Make() {
    EngineCall call;
    // Both picks can set a mode, so the terms are combined first and the two booleans below are
    // read back from the result. They steer which characters, buffers and alignments the rest of
    // the call may use.
    call.flags = Pick<UINTN>({kPrintWideOutput, kPrintWideFormat, kPrintCountOnly, 0, 0}) |
                 Pick<UINTN>({kPrintWideOutput, kPrintWideFormat, 0}) |
                 (Chance(8) ? Below(0x10000) : 0);  // attribute bits the engine must ignore
    const bool wideFormat = (call.flags & kPrintWideFormat) != 0;
    const bool countOnly = (call.flags & kPrintCountOnly) != 0;
    // Between 0 and 11 tokens, so an empty format occurs too.
    for (int tokens = static_cast<int>(Below(12)); tokens > 0; --tokens)
      AddToken(&call, wideFormat);
    if (Chance(6)) AddConversionStart(&call);  // the format ends inside a conversion

    // Sizes lean towards the edges: 0, 1 and 2 leave room for hardly any text, and the range 1 to
    // 80 is listed twice so that many texts are cut in the middle.
    call.size = Pick<UINTN>({0, 1, 2, 1 + Below(80), 1 + Below(80), 512, 600});
    // One character above the maximum length. EngineAgrees still allocates an area of that full
    // size.
    if (Chance(200)) call.size = kPrintMaxLength + 1;
    call.noBuffer = countOnly ? Chance(3) : Chance(100);
    call.noFormat = Chance(200);
    call.noArguments = Chance(50);
    call.oddFormat = wideFormat && Chance(2);
    // One call in ten passes only a leading part of its slots, from none to all of them.
    // Conversions past the end then read 0, which a string or GUID conversion sees as a null
    // pointer.
    call.given = Chance(10) ? Below(call.slots.size() + 1) : call.slots.size();
    return call;
  }

 private:
  // Plain modulo on mt19937_64 gives the same numbers with every standard library, which the
  // standard distributions do not promise. A bound of 0 returns 0 without a draw instead of
  // dividing by zero.
  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
  bool Chance(uint64_t oneIn) { return Below(oneIn) == 0; }
  // The whole list is built before one entry is chosen, so every candidate uses up its random
  // draws, left to right, even if it is not picked. Listing a value twice doubles its weight.
  template <typename T>
  T Pick(std::initializer_list<T> choices) {
    return choices.begin()[Below(choices.size())];
  }

  // Yields neither 0, which would end the format early, nor '%', which would start a conversion
  // without a matching slot. The printable range 0x20 to 0x7E includes '%', hence the swap for
  // '_'.
  char16_t LiteralCharacter(bool wideFormat) {
    switch (Below(10)) {
      case 0:
        return static_cast<char16_t>(0x80 + Below(0x80));
      case 1:
        return wideFormat ? static_cast<char16_t>(0x100 + Below(0xFF00)) : u'x';
      case 2:
        return Pick({u'\n', u'\r', u' ', u'\t'});
      default: {
        char16_t c = static_cast<char16_t>(0x20 + Below(0x5F));
        return c == u'%' ? u'_' : c;
      }
    }
  }

  void AddToken(EngineCall *call, bool wideFormat) {
    switch (Below(8)) {
      case 0:
      case 1:
      case 2:
        for (uint64_t n = 1 + Below(24); n > 0; --n) call->format += LiteralCharacter(wideFormat);
        break;
      case 3:
        call->format += Pick<std::u16string>({u"\n", u"\r", u"\n\r", u"\r\n", u"%%", u"%5%"});
        break;
      default:
        // The start must come first: the slots of its '*' attributes have to precede the slot of
        // the conversion, in the order in which the format reads them.
        AddConversionStart(call);
        AddConversion(call);
        break;
    }
  }

  // '%' and attributes; each '*' reads a slot.
  void AddConversionStart(EngineCall *call) {
    call->format += u'%';
    for (uint64_t n = Below(5); n > 0; --n) {
      switch (Below(6)) {
        case 0:
          call->format += Pick({u'-', u'+', u' ', u',', u'l', u'L'});
          break;
        case 1:
          call->format += u'.';
          break;
        case 2:
          call->format += u'*';
          call->slots.push_back(Pick<UINT64>(
              {Below(40), Below(40), Below(1 << 20), ~0ULL, 0x8000000000000000ULL, random_()}));
          break;
        case 3:
          call->format += u'0';
          break;
        default:
          // One to three digits, or 26 about once in twenty. An unsigned 64-bit value has at most
          // 20 digits, so the long run can overflow a width or precision as it is added up.
          for (uint64_t digits = 1 + (Chance(20) ? 25 : Below(3)); digits > 0; --digits)
            call->format += static_cast<char16_t>(u'0' + Below(10));
          break;
      }
    }
  }

  // Values around the 32-bit and 64-bit sign limits. 0x80000000, for example, is -2147483648 when
  // read as a signed 32-bit number but 2147483648 when read as 64 bits.
  UINT64 Number() {
    return Pick<UINT64>({0, 1 + Below(1000), Signed(-static_cast<INT64>(Below(1000))), 0x7FFFFFFF,
                         0x80000000, 0xFFFFFFFF, 0x8000000000000000ULL, ~0ULL, random_(),
                         random_() & 0xFFFFFFFF, Below(7), 0x8000000000000000ULL | Below(40),
                         (random_() & 0xE000000000000000ULL) | Below(3)});
  }

  // One pointer in eight is null. Otherwise the call takes over the bytes, and the address is
  // taken from the stored vector, so it stays good for as long as the call lives.
  UINT64 Target(EngineCall *call, std::vector<uint8_t> bytes) {
    if (Chance(8)) return 0;
    call->targets.push_back(std::move(bytes));
    return Ptr(call->targets.back().data());
  }

  // Up to 39 bytes from 1 to 255, so the terminator is the only zero and the text ends where the
  // vector does.
  std::vector<uint8_t> NarrowText() {
    std::vector<uint8_t> bytes;
    for (uint64_t n = Below(40); n > 0; --n) bytes.push_back(static_cast<uint8_t>(1 + Below(255)));
    bytes.push_back(0);
    return bytes;
  }

  // A character may have one zero byte but not two, as both ranges start above 0. About a third
  // come from the whole 16-bit range, the rest are printable ASCII.
  std::vector<uint8_t> WideText() {
    std::vector<uint8_t> bytes;
    for (uint64_t n = Below(40); n > 0; --n) {
      uint16_t c = static_cast<uint16_t>(Chance(3) ? 1 + Below(0xFFFF) : 0x20 + Below(0x5F));
      bytes.push_back(static_cast<uint8_t>(c & 0xFF));
      bytes.push_back(static_cast<uint8_t>(c >> 8));
    }
    bytes.push_back(0);
    bytes.push_back(0);
    return bytes;
  }

  // The result has exactly the size of the structure it stands for. The fields are not kept in
  // range, so a time can carry a month of 200, and both engines must treat it alike.
  std::vector<uint8_t> RandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random_());
    return bytes;
  }

  // The conversion character and the slot it reads.
  void AddConversion(EngineCall *call) {
    // Conversions that end up in the default case below push no slot. If an engine began to read
    // one for such a character, say 'i', the later slots would shift and a string conversion could
    // take a number for its address.
    char16_t conversion =
        Pick({u'a', u's', u'S', u'c', u'g', u't', u'r', u'd',  u'u',  u'x',     u'X',
              u'p', u'd', u'x', u'%', u'q', u'i', u'G', u'\n', u'\r', u'\u0164'});
    call->format += conversion;
    switch (conversion) {
      case u'a':
        call->slots.push_back(Target(call, NarrowText()));
        break;
      // Both letters take 16-bit text here, unlike in the compact formatter, where 's' points at
      // 8-bit text and 'S' at 16-bit text.
      case u's':
      case u'S':
        call->slots.push_back(Target(call, WideText()));
        break;
      case u'g':
        call->slots.push_back(Target(call, RandomBytes(sizeof(EFI_GUID))));
        break;
      case u't':
        call->slots.push_back(Target(call, RandomBytes(sizeof(EFI_TIME))));
        break;
      case u'c':
        call->slots.push_back(Pick<UINT64>({0, 0x41, Below(0x10000), random_()}));
        break;
      case u'r':
      case u'd':
      case u'u':
      case u'x':
      case u'X':
      case u'p':
        call->slots.push_back(Number());
        break;
      default:
        break;
    }
  }

  // The only state kept from one call to the next.
  std::mt19937_64 random_;
};

TEST(EngineDifferential, RandomFormatsArgumentsSizesAndFlags) {
  EngineCallMaker maker(0x5EED0001);
  for (int i = 0; i < kRandomCases; ++i) {
    EngineCall call = maker.Make();
    // An 8-bit format holds the low byte of each character; a low byte that reads as a
    // conversion would read slots of other kinds, so such formats go out 16-bit.
    if (HasWideCharacters(call.format)) call.flags |= kPrintWideFormat;
    SCOPED_TRACE(Describe(call));
    ASSERT_TRUE(EngineAgrees(call)) << "case " << i;
  }
}

// ---- Compact formatter -------------------------------------------------------------------------

struct CompactCall {
  std::string format;
  std::vector<UINT64> slots;
  UINTN size = 0;  // 0: no limit, into an area of kUnlimitedArea bytes
  size_t given = 0;
  bool noDestination = false;
  bool noFormat = false;
  bool noArguments = false;
  std::vector<std::vector<uint8_t>> targets;
};

// Room for any text of the calls made without a limit.
constexpr size_t kUnlimitedArea = 8192;

std::string Describe(const CompactCall &call) {
  std::u16string format(call.format.begin(), call.format.end());
  // Where char is signed, a byte such as 0xC4 widens to 0xFFC4; the mask brings it back to 0xC4
  // for the trace.
  for (char16_t &c : format) c &= 0xFF;
  return "format \"" + Escaped(format) + "\" slots" + Slots(call.slots) + " size " +
         std::to_string(call.size) + " given " + std::to_string(call.given) +
         (call.noDestination ? " no-destination" : "") + (call.noFormat ? " no-format" : "") +
         (call.noArguments ? " no-arguments" : "");
}

::testing::AssertionResult CompactAgrees(const CompactCall &call) {
  // A size of 0 tells the formatter nothing about the area, so the calls themselves must keep the
  // text short. Random ones have at most 11 tokens, with widths of at most 99, which stays far
  // below 8192 characters.
  const size_t area = call.size == 0 ? kUnlimitedArea : call.size;
  // Both formatters read this one string, which belongs to the call and must stay unchanged until
  // the second run is over.
  const CHAR8 *format = call.noFormat ? nullptr : call.format.c_str();

  GuardedBuffer out(area);
  ArgList args{call.slots.data(), call.given, 0};
  INT64 result = CompactPrintCore(call.noDestination ? nullptr : out.Chars(), call.size, format,
                                  call.noArguments ? nullptr : &args);

  GuardedBuffer expectedOut(area);
  ArgList expectedArgs{call.slots.data(), call.given, 0};
  INT64 expected = format_reference::CompactPrintCore(
      call.noDestination ? nullptr : expectedOut.Chars(), call.size, format,
      call.noArguments ? nullptr : &expectedArgs);

  if (result != expected) {
    return ::testing::AssertionFailure() << "result " << result << ", reference " << expected;
  }
  if (args.Next != expectedArgs.Next) {
    return ::testing::AssertionFailure()
           << "read " << args.Next << " slots, reference " << expectedArgs.Next;
  }
  return SameBytes(out, expectedOut);
}

struct CompactMessage {
  std::string format;
  std::vector<UINT64> slots;
};

// Slots must match what each conversion reads. In the last message %ls and %u read none, so behind
// 0xAB, taken by %*X together with the width 8, the next slot, -42, belongs to %05d.
std::vector<CompactMessage> CompactMessages() {
  return {
      {"%a: %r at 0x%016lx", {Ptr("PciRootBridge"), EFI_NOT_FOUND, kAddress}},
      {"Bus %d of %d, %x devices", {3, 255, Signed(-1)}},
      {"Protocol %g installed, %G", {Ptr(&kGuid), Ptr(&kHighGuid)}},
      {"MAC %02x:%02x:%02x:%02X:%02X:%02X", {0x00, 0x1B, 0x21, 0xAB, 0xCD, 0xEF}},
      {"Slot %S, %s", {Ptr(kWideSlotName), Ptr("M.2-HC CPU2 PCI-E 3.0 X4")}},
      {"AmdS3SaveLib create BootScriptLock Event fail\n", {}},
      {"%r|%r|%r|%r|%r|%r|%r",
       {0, 4, 0x8000000000000021ULL, 0xE000000000000000ULL, 0xC000000000000002ULL,
        0x2000000000000001ULL, 0x8000000000000064ULL}},
      {"%c%5d%-3x|%*X|%ls|%u|%05d|%ld|%lp|%i|%lX|%",
       {0x41, Signed(-42), 7, 8, 0xAB, Signed(-42), 0x8000000000000000ULL, kAddress, Signed(-7),
        ~0ULL}},
  };
}

TEST(CompactDifferential, TypicalMessagesCutAtEverySize) {
  for (const CompactMessage &message : CompactMessages()) {
    // Size 0 is the unlimited run here, not an empty buffer; sizes 1 to 119 cut the text.
    for (UINTN size = 0; size < 120; ++size) {
      CompactCall call;
      call.format = message.format;
      call.slots = message.slots;
      call.given = message.slots.size();
      call.size = size;
      SCOPED_TRACE(Describe(call));
      ASSERT_TRUE(CompactAgrees(call));
    }
  }
}

// Random formats in the compact formatter's language, with arguments that fit what each
// conversion reads. Without a limit, widths stay small so that the text fits its area.
class CompactCallMaker {
 public:
  explicit CompactCallMaker(uint64_t seed) : random_(seed) {}

  CompactCall Make() {
    CompactCall call;
    // The size has to be drawn before the tokens, because StarWidth and WidthText look at it to
    // decide how large a width may get.
    call.size = Pick<UINTN>({0, 0, 1, 2, 1 + Below(80), 1 + Below(80), 600});
    for (int tokens = static_cast<int>(Below(12)); tokens > 0; --tokens) AddToken(&call);
    if (Chance(6)) call.format += '%';  // a '%' at the very end
    call.noDestination = Chance(200);
    call.noFormat = Chance(200);
    call.noArguments = Chance(50);
    call.given = Chance(10) ? Below(call.slots.size() + 1) : call.slots.size();
    return call;
  }

 private:
  uint64_t Below(uint64_t bound) { return bound == 0 ? 0 : random_() % bound; }
  bool Chance(uint64_t oneIn) { return Below(oneIn) == 0; }
  template <typename T>
  T Pick(std::initializer_list<T> choices) {
    return choices.begin()[Below(choices.size())];
  }

  void AddToken(CompactCall *call) {
    switch (Below(8)) {
      case 0:
      case 1:
      case 2:
        for (uint64_t n = 1 + Below(24); n > 0; --n) {
          char c = Chance(10) ? static_cast<char>(0x80 + Below(0x80))
                              : static_cast<char>(0x20 + Below(0x5F));
          // A literal '%' would start a conversion with no slot of its own, so it is turned into a
          // line break.
          call->format += c == '%' ? '\n' : c;
        }
        break;
      case 3:
        call->format += "%%";
        break;
      default:
        AddConversion(call);
        break;
    }
  }

  // A width: bounded without a limit, anything with one (a negative one counts as 0).
  UINT64 StarWidth(const CompactCall &call) {
    // From -39 to 39 without a limit. With one, the second list goes up to full 64-bit values,
    // because the limit keeps the output within its area.
    if (call.size == 0) return Pick<UINT64>({Below(40), Signed(-static_cast<INT64>(Below(40)))});
    return Pick<UINT64>({Below(40), Below(1 << 20), 0x7FFFFFFF, 0x80000000, ~0ULL, random_()});
  }

  // The parts are each optional but keep a fixed order: blanks, '-', '+', digits. The text may be
  // empty, or hold both signs without any digit.
  std::string WidthText(const CompactCall &call) {
    std::string text;
    for (uint64_t n = Chance(4) ? 1 + Below(2) : 0; n > 0; --n) text += Pick({' ', '\t'});
    if (Chance(5)) text += '-';
    if (Chance(5)) text += '+';
    uint64_t digits = Below(3);
    // Twelve digits can reach 999999999999, well past 2147483647. They are kept to calls with a
    // limit, since an unlimited one would pad far beyond its area.
    if (call.size != 0 && Chance(20)) digits = 12;  // saturates at the largest width
    for (; digits > 0; --digits) text += static_cast<char>('0' + Below(10));
    return text;
  }

  // One pool serves characters, numbers and status codes. The last entry keeps three random top
  // bits over a code from 0 to 2, giving values such as 0xC000000000000002.
  UINT64 Number() {
    return Pick<UINT64>({0, 1 + Below(1000), Signed(-static_cast<INT64>(Below(1000))), 0x7FFFFFFF,
                         0x80000000, 0xFFFFFFFF, 0x8000000000000000ULL, ~0ULL, random_(),
                         random_() & 0xFFFFFFFF, Below(7), 0x8000000000000000ULL | Below(40),
                         (random_() & 0xE000000000000000ULL) | Below(3)});
  }

  UINT64 Target(CompactCall *call, std::vector<uint8_t> bytes) {
    if (Chance(8)) return 0;
    call->targets.push_back(std::move(bytes));
    return Ptr(call->targets.back().data());
  }

  std::vector<uint8_t> RandomBytes(size_t count) {
    std::vector<uint8_t> bytes(count);
    for (uint8_t &b : bytes) b = static_cast<uint8_t>(random_());
    return bytes;
  }

  // The step is the character width in bytes. Three characters at step 2 give six nonzero bytes
  // and two zero ones; as both halves of each character are nonzero, no 16-bit character here is
  // plain ASCII.
  std::vector<uint8_t> Text(size_t step) {
    std::vector<uint8_t> bytes;
    for (uint64_t n = step * Below(40); n > 0; --n)
      bytes.push_back(static_cast<uint8_t>(1 + Below(255)));
    bytes.resize(bytes.size() + step, 0);
    return bytes;
  }

  // '%', pad flag, width, 'l', then the conversion character and the slot it reads. The
  // conversion character is never one a width could take for its own.
  void AddConversion(CompactCall *call) {
    call->format += '%';
    if (Chance(3)) call->format += '0';
    if (Chance(4)) {
      call->format += '*';
      // Pushed before the slot of the conversion itself, because the format reads the width first.
      call->slots.push_back(StarWidth(*call));
    } else if (Chance(2)) {
      call->format += WidthText(*call);
    }
    const bool isLong = Chance(4);
    if (isLong) call->format += 'l';
    char conversion = Pick({'s', 'a', 'S', 'c', 'g', 'G', 'r', 'd', 'i', 'x', 'X', 'p', 'd', 'x',
                            'u', 'q', 'L', '%', '\n'});
    // Behind an 'l' any character is the conversion character, a second 'l' included.
    if (isLong && Chance(8)) conversion = Pick({' ', '-', '5', '*', 'l'});
    call->format += conversion;

    const std::string longConversions = "dixXp";
    const std::string conversions = "saScgGrdixXp";
    // These two lists mirror which conversions read a slot, and an 'l' narrows the set: %s reads
    // one, %ls does not. They must match the formatter, or later pointer conversions would be
    // handed numbers.
    bool known = (isLong ? longConversions : conversions).find(conversion) != std::string::npos;
    if (!known) return;
    switch (conversion) {
      case 's':
      case 'a':
        call->slots.push_back(Target(call, Text(1)));
        break;
      case 'S':
        call->slots.push_back(Target(call, Text(2)));
        break;
      case 'g':
      case 'G':
        call->slots.push_back(Target(call, RandomBytes(sizeof(EFI_GUID))));
        break;
      // Covers c, r and the number conversions, which all take their value straight from the slot.
      default:
        call->slots.push_back(Number());
        break;
    }
  }

  std::mt19937_64 random_;
};

// Uses a seed of its own, so changes to the engine's maker leave these cases as they are.
TEST(CompactDifferential, RandomFormatsArgumentsAndSizes) {
  CompactCallMaker maker(0x5EED0002);
  for (int i = 0; i < kRandomCases; ++i) {
    CompactCall call = maker.Make();
    SCOPED_TRACE(Describe(call));
    ASSERT_TRUE(CompactAgrees(call)) << "case " << i;
  }
}

}  // namespace
