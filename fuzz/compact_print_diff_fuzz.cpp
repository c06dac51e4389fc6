// The compact formatter against its frozen reference (tests/format/reference) over fuzzed
// formats, sizes and arguments: the results, the slots each consumed and every byte of the
// guarded output areas must agree, with the fuzzed size and, when the text fits, without a
// limit. Input layout: see format_cases.h.
#include <cstdint>

#include "format/compact_print.h"
#include "format/reference/compact_print_reference.h"
#include "format_cases.h"
#include "fuzz_support.h"

namespace {

// Both formatters with Size into areas of bufferSize bytes; returns the reference's result.
INT64 Compare(const fuzz::CompactCall &call, UINTN size, size_t bufferSize) {
  fuzz::GuardedArea out(bufferSize);
  ArgList args = call.Args();
  INT64 result =
      CompactPrintCore(reinterpret_cast<CHAR8 *>(out.Area()), size, call.format.data(), &args);

  fuzz::GuardedArea expectedOut(bufferSize);
  ArgList expectedArgs = call.Args();
  INT64 expected = format_reference::CompactPrintCore(reinterpret_cast<CHAR8 *>(expectedOut.Area()),
                                                      size, call.format.data(), &expectedArgs);

  fuzz::Check(result == expected, "the result differs from the reference");
  fuzz::Check(args.Next == expectedArgs.Next, "the slots read differ from the reference");
  fuzz::Check(out.SameBytes(expectedOut), "the output differs from the reference");
  return expected;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::CompactCall call = fuzz::DecodeCompactCall(in);
  INT64 length = Compare(call, call.size, call.size);
  // A text that did not fill the room is whole: without a limit it is the same text.
  if (length >= 0 && static_cast<UINTN>(length) < call.size - 1) Compare(call, 0, call.size);
  return 0;
}
