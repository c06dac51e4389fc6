// What --coverage costs: a 256-board sweep of the images (board input byte A, every value) run
// with and without counting what the processors ran, interleaved: each repetition runs the sweep
// both ways, in an order that turns, on the thread's CPU clock. The counted sweep includes what
// --coverage adds at its ends: the line tables read and the images decoded, and the tracefile
// made.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "sim/boardfile/board_document.h"
#include "sim/cpu/code_coverage.h"
#include "sim/cpu/image_runner.h"
#include "sim/io/json_file.h"

namespace {

std::vector<double> g_ratios;

// The digests the line tables name: the tool checks them against the images' own, which every
// run with the images works out with or without coverage.
std::map<std::string, std::string> Digests() {
  std::map<std::string, std::string> out;
  for (const char *name : {"BoardDetectPei", "BoardPolicyDxe"}) {
    nlohmann::json table = sim::ReadJsonFile(
        std::string(BOARD_IMAGES_DIR) + "/" + name + ".lines.json", "a line table");
    out[std::string(name) + ".efi"] = table.at("image_sha256").get<std::string>();
  }
  return out;
}

void CoverageAgainstPlainSweep(benchmark::State &state) {
  constexpr int kRepetitions = 9;
  constexpr int kBoards = 256;
  sim::cpu::FirmwareImages images(BOARD_IMAGES_DIR);
  std::map<std::string, std::string> digests = Digests();
  std::vector<sim::BoardConfig> boards;
  sim::BoardDocument board = sim::BoardDocument::Default();
  for (int a = 0; a < kBoards; ++a) {
    board.Set("i2c.input_a", std::to_string(a), "bench");
    boards.push_back(board.Build());
  }
  auto sweep = [&](bool counted) {
    double start = bench::ThreadCpuNanoseconds();
    auto coverage = counted ? std::make_shared<sim::cpu::CodeCoverage>() : nullptr;
    std::vector<sim::cpu::CoverageImage> mapped;
    if (counted) mapped = sim::cpu::LoadCoverageImages(images, BOARD_IMAGES_DIR, digests);
    sim::ImageRunnerFactory factory = images.Factory({.coverage = coverage});
    for (const sim::BoardConfig &config : boards)
      benchmark::DoNotOptimize(
          sim::RunBoard(config, {.trace = false, .detail = false, .report = false,
                                 .images = factory}));
    if (counted) benchmark::DoNotOptimize(sim::cpu::LcovTracefile(*coverage, mapped, "bench"));
    return bench::ThreadCpuNanoseconds() - start;
  };
  for (auto _ : state)
    for (int r = 0; r < kRepetitions; ++r) {
      double plain = 0, counted = 0;
      if (r % 2) {
        counted = sweep(true);
        plain = sweep(false);
      } else {
        plain = sweep(false);
        counted = sweep(true);
      }
      g_ratios.push_back(counted / plain);
    }
}
BENCHMARK(CoverageAgainstPlainSweep)->Iterations(1)->Unit(benchmark::kSecond);

void PrintCoverageSummary() {
  std::printf("\ncoverage of the images (a 256-board image sweep, counted against not counted)\n");
  if (g_ratios.empty()) {
    std::string failure = bench::FailureOf("CoverageAgainstPlainSweep");
    std::printf("  not measured: %s\n", failure.empty() ? "filtered out" : failure.c_str());
    bench::MarkMissed();
    return;
  }
  double median = bench::Quantile(g_ratios, 0.5), low = bench::Quantile(g_ratios, 0.25),
         high = bench::Quantile(g_ratios, 0.75);
  const char *verdict = high <= 2.0 ? "met"
                        : low > 2.0 ? "MISSED"
                                    : "undecided (the spread straddles the goal)";
  if (low > 2.0) bench::MarkMissed();
  std::printf("  --coverage sweep / plain sweep  %.2fx (quartiles %.2f-%.2f, %zu repetitions)   "
              "goal <= 2.00x  %s\n",
              median, low, high, g_ratios.size(), verdict);
}
const bench::Summary kCoverageSummary(&PrintCoverageSummary);

}  // namespace
