// The compact formatter through CompactPrintN over fuzzed formats, sizes and integer arguments.
// Pointer conversions get valid strings and GUIDs (or null, which prints nothing), as the
// formatter requires of its callers. At most Size - 1 characters and the terminator are
// written, nothing around them; and a text that fits gives the same result without a limit.
// Input layout: see format_cases.h.
#include <cstdint>
#include <cstring>

#include "format/compact_print.h"
#include "format_cases.h"
#include "fuzz_support.h"

namespace {

INT64 Print(char *destination, UINTN size, const char *format, const UINT64 *s) {
  return CompactPrintN(destination, size, format, s[0], s[1], s[2], s[3], s[4], s[5], s[6], s[7],
                       s[8], s[9], s[10], s[11], s[12], s[13], s[14], s[15], s[16], s[17], s[18],
                       s[19], s[20], s[21], s[22], s[23]);
}
static_assert(fuzz::kCompactSlots == 24);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::CompactCall call = fuzz::DecodeCompactCall(in);
  const UINTN bufferSize = call.size;

  fuzz::GuardedArea out(bufferSize);
  char *chars = reinterpret_cast<char *>(out.Area());
  INT64 result = Print(chars, bufferSize, call.format.data(), call.slots);
  fuzz::Check(result >= 0, "a negative length for a usable call");
  fuzz::Check(static_cast<UINTN>(result) <= bufferSize - 1, "the length exceeds Size - 1");
  fuzz::Check(chars[result] == 0, "no terminator behind the text");
  fuzz::Check(out.OnlyChanged(0, static_cast<size_t>(result) + 1),
              "bytes outside the text and its terminator changed");

  // A text that did not fill the room is whole: without a limit the same text comes out.
  if (static_cast<UINTN>(result) < bufferSize - 1) {
    fuzz::GuardedArea unlimited(bufferSize);
    char *again = reinterpret_cast<char *>(unlimited.Area());
    INT64 length = Print(again, 0, call.format.data(), call.slots);
    fuzz::Check(length == result, "the unlimited length differs");
    fuzz::Check(std::memcmp(chars, again, static_cast<size_t>(result) + 1) == 0,
                "the unlimited text differs");
    fuzz::Check(unlimited.OnlyChanged(0, static_cast<size_t>(result) + 1),
                "the unlimited call wrote more than its text");
  }
  return 0;
}
