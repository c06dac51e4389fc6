// The full print engine against its frozen reference (tests/format/reference) over fuzzed formats,
// argument slots, flags and sizes: 8-bit and 16-bit formats and output, count-only with and
// without a buffer, missing slots and no argument list. The results, the slots each consumed
// and every byte of the guarded output areas must agree. Input layout: see format_cases.h.
#include <cstdint>

#include "format/print_engine.h"
#include "format/reference/print_engine_reference.h"
#include "format_cases.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::EngineCall call = fuzz::DecodeEngineCall(in);
  const size_t bytes = call.size * call.OutputStep();

  fuzz::GuardedArea out(bytes);
  ArgList args = call.Args();
  UINTN result = PrintEngine(call.NoBuffer() ? nullptr : out.Area(), call.size, call.flags,
                             call.Format(), call.ArgsOrNull(&args));

  fuzz::GuardedArea expectedOut(bytes);
  ArgList expectedArgs = call.Args();
  UINTN expected =
      format_reference::PrintEngine(call.NoBuffer() ? nullptr : expectedOut.Area(), call.size,
                                    call.flags, call.Format(), call.ArgsOrNull(&expectedArgs));

  fuzz::Check(result == expected, "the result differs from the reference");
  fuzz::Check(args.Next == expectedArgs.Next, "the slots read differ from the reference");
  fuzz::Check(out.SameBytes(expectedOut), "the output differs from the reference");
  return 0;
}
