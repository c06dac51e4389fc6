// How long the virtual board takes to boot, and one point of a sweep against a boot: the
// host-side costs a sweep over many boards pays. The formatters have format_bench.cpp.
#include <benchmark/benchmark.h>

#include <chrono>
#include <string>

#include "sim/boardfile/board_document.h"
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
    sim::RunResult r = sim::RunBoard(config, {.trace = false});
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_BootMinimalBoard)->Unit(benchmark::kMillisecond);

// One point of a sweep: a value set at a dotted key of the default board and the board rebuilt
// with every check, against one boot of that board. Goal: under 5 % of a boot.
void BM_SweepPointAgainstBoot(benchmark::State &state) {
  using Clock = std::chrono::steady_clock;
  sim::BoardDocument board = sim::BoardDocument::Default();
  const int boots = 20;
  auto boot_start = Clock::now();
  for (int i = 0; i < boots; ++i) benchmark::DoNotOptimize(sim::RunBoard(board.Build(), {.trace = false}));
  double boot_us =
      std::chrono::duration<double, std::micro>(Clock::now() - boot_start).count() / boots;

  std::string values[256];
  for (int i = 0; i < 256; ++i) values[i] = std::to_string(i);
  unsigned i = 0;
  auto start = Clock::now();
  for (auto _ : state) {
    board.Set("i2c.input_a", values[i++ & 0xFF], "bench");
    sim::BoardConfig config = board.Build();
    benchmark::DoNotOptimize(config);
  }
  double point_us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() /
                    static_cast<double>(state.iterations());
  state.counters["point_us"] = point_us;
  state.counters["boot_us"] = boot_us;
  state.counters["point_per_boot"] = point_us / boot_us;
  state.counters["goal_point_per_boot"] = 0.05;
}
BENCHMARK(BM_SweepPointAgainstBoot)->Unit(benchmark::kMicrosecond);

}  // namespace
