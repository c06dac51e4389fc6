// Boots of the default board with the real images (on the emulated processors) beside boots of
// the same board with the host build, in one run: each rate, and their ratio measured
// interleaved (a boot each way per repetition) with its spread. Two kinds of boot: a whole one,
// as boardsim runs a board (the JSON report built), and one as a sweep runs each of its boards
// (no report, only the boot's typed record).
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

// A kind of boot and its goals: image boots per second per core, and the least rate of an
// image boot as a fraction of a host boot of the same kind (0 for none).
struct Kind {
  const char *name;
  const char *title;
  bool report;
  double image_boots_goal;
  double least_fraction_of_host;
};
const Kind kKinds[] = {
    {"BootDefaultBoard", "boots of the default board", true, 1000, 0},
    {"SweepBootDefaultBoard", "sweep boots of the default board (no report)", false, 0, 0.5},
};

sim::BoardConfig DefaultBoard() {
  return sim::LoadBoardFile(std::string(BOARD_SOURCE_DIR) + "/boards/default.toml");
}

sim::RunOptions OptionsFor(const Kind &kind, const sim::ImageRunnerFactory &images) {
  return {.trace = false, .detail = kind.report, .report = kind.report, .images = images};
}

// One run of the default board per iteration: with the host build (0) or the images (1).
void BootDefaultBoard(benchmark::State &state, const Kind *kind) {
  sim::BoardConfig config = DefaultBoard();
  sim::ImageRunnerFactory images;
  if (state.range(0) == 1) images = sim::cpu::FirmwareImages(BOARD_IMAGES_DIR).Factory();
  sim::RunOptions options = OptionsFor(*kind, images);
  for (auto _ : state) {
    sim::RunResult r = sim::RunBoard(config, options);
    benchmark::DoNotOptimize(r);
  }
}

// Host and image boots interleaved: every repetition boots the board once each way, in an order
// that turns from repetition to repetition, on the thread's CPU clock, so that the ratio of the
// two holds from run to run. Kept per kind: the per-repetition ratios (image time over host
// time) and host times.
struct Interleaved {
  std::vector<double> ratios;
  std::vector<double> host_ns;
};
Interleaved &InterleavedOf(const Kind &kind) {
  static Interleaved kept[std::size(kKinds)];
  return kept[&kind - kKinds];
}

void HostAgainstImageBoots(benchmark::State &state, const Kind *kind) {
  constexpr int kRepetitions = 21;
  sim::BoardConfig config = DefaultBoard();
  sim::ImageRunnerFactory images = sim::cpu::FirmwareImages(BOARD_IMAGES_DIR).Factory();
  sim::RunOptions with_images = OptionsFor(*kind, images), with_host = OptionsFor(*kind, nullptr);
  auto boot = [&](const sim::RunOptions &options) {
    double start = bench::ThreadCpuNanoseconds();
    sim::RunResult r = sim::RunBoard(config, options);
    benchmark::DoNotOptimize(r);
    return bench::ThreadCpuNanoseconds() - start;
  };
  Interleaved &kept = InterleavedOf(*kind);
  for (auto _ : state)
    for (int r = 0; r < kRepetitions; ++r) {
      double host = 0, image = 0;
      if (r % 2) {
        image = boot(with_images);
        host = boot(with_host);
      } else {
        host = boot(with_host);
        image = boot(with_images);
      }
      kept.ratios.push_back(image / host);
      kept.host_ns.push_back(host);
    }
}

bool RegisterBenchmarks() {
  for (const Kind &kind : kKinds) {
    benchmark::RegisterBenchmark((std::string("BM_") + kind.name).c_str(), BootDefaultBoard, &kind)
        ->Arg(0)
        ->Arg(1)
        ->ArgName("images")
        ->Unit(benchmark::kMillisecond);
    benchmark::RegisterBenchmark((std::string("BM_HostAgainstImage") + kind.name).c_str(),
                                 HostAgainstImageBoots, &kind)
        ->Iterations(1)
        ->Unit(benchmark::kMillisecond);
  }
  return true;
}
const bool kRegistered = RegisterBenchmarks();

// A goal on the interleaved ratio (image time over host time) is met or missed only when the
// whole spread (the quartiles) lies on one side of it.
const char *RatioAtMost(double low, double high, double most) {
  if (high <= most) return "met";
  if (low > most) {
    bench::MarkMissed();
    return "MISSED";
  }
  return "undecided (the spread straddles the goal)";
}

void PrintKind(const Kind &kind) {
  std::printf("\n%s per second (median CPU time per boot, one run)\n", kind.title);
  double rate[2] = {-1, -1};
  for (int way = 0; way < 2; ++way) {
    std::string name = std::string("BM_") + kind.name + "/images:" + std::to_string(way);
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
    if (way == 1 && kind.image_boots_goal > 0) {
      bool met = rate[1] >= kind.image_boots_goal;
      if (!met) bench::MarkMissed();
      std::printf("   goal >= %.0f  %s", kind.image_boots_goal, met ? "met" : "MISSED");
    }
    std::printf("\n");
  }
  const Interleaved &kept = InterleavedOf(kind);
  std::string interleaved = std::string("BM_HostAgainstImage") + kind.name;
  if (kept.ratios.empty()) {
    std::string failure = bench::FailureOf(interleaved);
    std::printf("  interleaved: not measured: %s\n",
                failure.empty() ? "filtered out" : failure.c_str());
    return;
  }
  double median = bench::Quantile(kept.ratios, 0.5), low = bench::Quantile(kept.ratios, 0.25),
         high = bench::Quantile(kept.ratios, 0.75);
  std::printf(
      "  interleaved (%zu repetitions, one boot each way): an image boot takes %.2fx a host boot "
      "(quartiles %.2f-%.2f); host %.0f boots/s\n",
      kept.ratios.size(), median, low, high, 1e9 / bench::Quantile(kept.host_ns, 0.5));
  if (kind.least_fraction_of_host > 0) {
    // At least a fraction f of the host's rate: an image boot takes at most 1/f host boots.
    double most = 1 / kind.least_fraction_of_host;
    std::printf("  goal: image boots at least %.2fx as fast as host boots (ratio <= %.2f)   %s\n",
                kind.least_fraction_of_host, most, RatioAtMost(low, high, most));
  }
}

void PrintImageBootSummary() {
  for (const Kind &kind : kKinds) PrintKind(kind);
}
const bench::Summary kImageBootSummary(&PrintImageBootSummary);

}  // namespace
