// The full print engine over fuzzed formats, argument slots, flags and sizes: whatever the
// format asks for, the engine writes at most Size - 1 characters and the terminator into the
// buffer and nothing around it, and a count-only call writes nothing at all. Input layout: see
// format_cases.h.
#include <cstdint>

#include "format/print_engine.h"
#include "format_cases.h"
#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  fuzz::EngineCall call = fuzz::DecodeEngineCall(in);
  const size_t outputStep = call.OutputStep();
  ArgList args = call.Args();

  fuzz::GuardedArea out(call.size * outputStep);
  // Count-only may pass no buffer at all.
  void *buffer = call.NoBuffer() ? nullptr : out.Area();
  UINTN result = PrintEngine(buffer, call.size, call.flags, call.Format(), call.ArgsOrNull(&args));

  if (call.CountOnly()) {
    fuzz::Check(out.OnlyChanged(0, 0), "a count-only call wrote into the buffer");
    if (call.size == 1 && buffer != nullptr) fuzz::Check(result == 0, "Size 1 counted text");
    return 0;
  }
  if (call.size == 0) {
    fuzz::Check(result == 0, "Size 0 gave a length");
    fuzz::Check(out.OnlyChanged(0, 0), "Size 0 wrote");
    return 0;
  }
  fuzz::Check(result <= call.size - 1, "the length exceeds Size - 1");
  const uint8_t *terminator = out.Area() + result * outputStep;
  for (size_t i = 0; i < outputStep; ++i)
    fuzz::Check(terminator[i] == 0, "no terminator behind the text");
  fuzz::Check(out.OnlyChanged(0, (result + 1) * outputStep),
              "bytes outside the text and its terminator changed");
  return 0;
}
