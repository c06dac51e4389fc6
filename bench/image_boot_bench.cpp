// Boots of the default board with the real images (on the emulated processors) beside boots of
// the same board with the host build, in one run: each rate, and their ratio measured
// interleaved (a boot each way per repetition) with its spread.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"
#include "sim/cpu/image_runner.h"

namespace {

const char *const kWays[] = {"host", "images"};
// Image boots per second per core the images should reach on the default board.
constexpr double kImageBootsGoal = 1000;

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

// Host and image boots interleaved: every repetition boots the board once each way, in an order
// that turns from repetition to repetition, on the thread's CPU clock, so that the ratio of the
// two holds from run to run. Kept: the per-repetition ratios (image time over host time).
std::vector<double> &InterleavedRatios() {
  static std::vector<double> ratios;
  return ratios;
}
std::vector<double> &InterleavedHostNs() {
  static std::vector<double> ns;
  return ns;
}

void BM_HostAgainstImageBoots(benchmark::State &state) {
  constexpr int kRepetitions = 21;
  sim::BoardConfig config = DefaultBoard();
  sim::ImageRunnerFactory images = sim::cpu::FirmwareImages(BOARD_IMAGES_DIR).Factory();
  auto boot = [&](bool with_images) {
    double start = bench::ThreadCpuNanoseconds();
    sim::RunResult r =
        sim::RunBoard(config, {.trace = false, .images = with_images ? images : nullptr});
    benchmark::DoNotOptimize(r);
    return bench::ThreadCpuNanoseconds() - start;
  };
  for (auto _ : state)
    for (int r = 0; r < kRepetitions; ++r) {
      double host = 0, image = 0;
      if (r % 2) {
        image = boot(true);
        host = boot(false);
      } else {
        host = boot(false);
        image = boot(true);
      }
      InterleavedRatios().push_back(image / host);
      InterleavedHostNs().push_back(host);
    }
}
BENCHMARK(BM_HostAgainstImageBoots)->Iterations(1)->Unit(benchmark::kMillisecond);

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
    if (way == 1) {
      bool met = rate[1] >= kImageBootsGoal;
      if (!met) bench::MarkMissed();
      std::printf("   goal >= %.0f  %s", kImageBootsGoal, met ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  const auto &ratios = InterleavedRatios();
  if (ratios.empty()) {
    std::printf("  interleaved: not measured: %s\n",
                bench::FailureOf("BM_HostAgainstImageBoots").empty()
                    ? "filtered out"
                    : bench::FailureOf("BM_HostAgainstImageBoots").c_str());
    return;
  }
  std::printf(
      "  interleaved (%zu repetitions, one boot each way): an image boot takes %.1fx a host boot "
      "(quartiles %.1f-%.1f); host %.0f boots/s\n",
      ratios.size(), bench::Quantile(ratios, 0.5), bench::Quantile(ratios, 0.25),
      bench::Quantile(ratios, 0.75), 1e9 / bench::Quantile(InterleavedHostNs(), 0.5));
}
const bench::Summary kImageBootSummary(&PrintImageBootSummary);

}  // namespace
