// Boots of the default board with the real images (on the emulated processors) beside boots of
// the same board with the host build, in one run: each rate and their ratio.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>

#include "bench_summary.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"
#include "sim/cpu/image_runner.h"

namespace {

const char *const kWays[] = {"host", "images"};

sim::BoardConfig DefaultBoard() {
  return sim::LoadBoardFile(std::string(BOARD_SOURCE_DIR) + "/boards/default.toml");
}

// One run of the default board per iteration: with the host build (0) or the images (1).
void BM_BootDefaultBoard(benchmark::State &state) {
  sim::BoardConfig config = DefaultBoard();
  sim::ImageRunnerFactory images;
  if (state.range(0) == 1) images = sim::cpu::FirmwareImages(BOARD_IMAGES_DIR).Factory();
  for (auto _ : state) {
    sim::RunResult r = sim::RunBoard(config, {.trace = false, .images = images});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BootDefaultBoard)->Arg(0)->Arg(1)->ArgName("images")->Unit(benchmark::kMillisecond);

void PrintImageBootSummary() {
  std::printf("\nboots of the default board per second (median CPU time per boot, one run)\n");
  double rate[2] = {-1, -1};
  for (int way = 0; way < 2; ++way) {
    std::string name = "BM_BootDefaultBoard/images:" + std::to_string(way);
    double ns = bench::MedianNanoseconds(name);
    if (ns <= 0) {
      std::string failure = bench::FailureOf(name);
      std::printf("  %-8s not measured: %s\n", kWays[way],
                  failure.empty() ? "filtered out" : failure.c_str());
      continue;
    }
    rate[way] = 1e9 / ns;
    std::printf("  %-8s %10.1f boots/s", kWays[way], rate[way]);
    if (way == 1 && rate[0] > 0) std::printf("  %.3fx the host build's rate", rate[1] / rate[0]);
    std::printf("\n");
  }
}
const bench::Summary kImageBootSummary(&PrintImageBootSummary);

}  // namespace
