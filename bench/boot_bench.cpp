// How long the virtual board takes to boot, and how fast the formatters run: the host-side
// costs a sweep over many boards, or a debug build printing every message, would pay.
#include <benchmark/benchmark.h>

#include "format/compact_print.h"
#include "format/print_engine.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"

namespace {

const char *kBoard = R"(
[board]
name = "bench"
[tokens]
1 = 0x108
445 = 1
)";

void BM_BootMinimalBoard(benchmark::State &state) {
  sim::BoardConfig config = sim::ParseBoardText(kBoard, "bench");
  for (auto _ : state) {
    sim::RunResult r = sim::RunBoard(config);
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BootMinimalBoard)->Unit(benchmark::kMillisecond);

void BM_PrintEngineDebugLine(benchmark::State &state) {
  CHAR8 buffer[512];
  for (auto _ : state) {
    UINTN n = PrintToBuffer(buffer, sizeof buffer, 0, "AmdS3Lib %a status %r at 0x%lx, %,d bytes\n", "table",
                            EFI_NOT_FOUND, 0x12345678ull, 1234567);
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PrintEngineDebugLine);

void BM_CompactPrintSlotName(benchmark::State &state) {
  CHAR8 buffer[64];
  for (auto _ : state) {
    INT64 n = CompactPrint(buffer, "%s", "M.2-HC CPU2 PCI-E 3.0 X4");
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_CompactPrintSlotName);

}  // namespace
