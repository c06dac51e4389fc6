// What a one-boot run costs as a whole process: `boardsim` booting the default board and writing
// its text report, against a trivial C++ program linked with the same other libraries
// (programs/trivial_program.cpp), started one after the other in turn (interleaved, so that a
// slower moment of the machine falls on both alike). The figure is the median of the per-round
// ratios of their wall times, with its quartiles; met or missed only when the spread lies on one
// side of the goal.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "bench_summary.h"

extern char **environ;

namespace {

struct StartUp {
  std::string failure;
  double boardsim_ms = -1, trivial_ms = -1;
  double low = -1, median = -1, high = -1;  // boardsim's time over the trivial program's
};

StartUp &Measured() {
  static StartUp measured;
  return measured;
}

// Runs the program with standard output and error going nowhere; its wall time in ms, or a
// negative number when it could not run or failed.
double TimedRun(const char *program) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  char *argv[] = {const_cast<char *>(program), nullptr};
  auto start = std::chrono::steady_clock::now();
  pid_t pid = 0;
  int spawned = posix_spawn(&pid, program, &actions, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  if (spawned != 0) return -1;
  int status = 0;
  if (waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start)
      .count();
}

void BM_OneBootRunAgainstStartUp(benchmark::State &state) {
  constexpr int kRounds = 41;
  constexpr int kRunsPerRound = 10;
  const char *programs[2] = {BOARDSIM_PATH, TRIVIAL_PROGRAM_PATH};
  StartUp &m = Measured();
  std::vector<double> ratios, boardsim, trivial;
  for (auto _ : state) {
    for (int round = 0; round < kRounds && m.failure.empty(); ++round) {
      double total[2] = {0, 0};
      for (int run = 0; run < kRunsPerRound && m.failure.empty(); ++run)
        for (int k = 0; k < 2; ++k) {
          int which = (round + run + k) % 2;  // the order turns from run to run
          double ms = TimedRun(programs[which]);
          if (ms < 0) m.failure = std::string(programs[which]) + " did not run to exit 0";
          total[which] += ms;
        }
      boardsim.push_back(total[0] / kRunsPerRound);
      trivial.push_back(total[1] / kRunsPerRound);
      ratios.push_back(total[0] / total[1]);
    }
  }
  if (!m.failure.empty()) {
    state.SkipWithError(m.failure.c_str());
    return;
  }
  m.boardsim_ms = bench::Quantile(boardsim, 0.5);
  m.trivial_ms = bench::Quantile(trivial, 0.5);
  m.low = bench::Quantile(ratios, 0.25);
  m.median = bench::Quantile(ratios, 0.5);
  m.high = bench::Quantile(ratios, 0.75);
  state.counters["ratio"] = m.median;
}
BENCHMARK(BM_OneBootRunAgainstStartUp)->Iterations(1)->UseRealTime()->Unit(benchmark::kSecond);

void PrintStartUpSummary() {
  const StartUp &m = Measured();
  std::printf(
      "\none-boot run against a program's start-up (wall time, median of 41 interleaved "
      "rounds of 10 runs each; ratio: median of the per-round ratios, quartiles in "
      "brackets)\n");
  if (m.median < 0) {
    std::printf("  not measured: %s\n", m.failure.empty() ? "filtered out" : m.failure.c_str());
    bench::MarkMissed();
    return;
  }
  constexpr double kGoal = 1.5;
  const char *verdict = m.high <= kGoal ? "met"
                        : m.low > kGoal ? "MISSED"
                                        : "undecided (the spread straddles the goal)";
  if (m.low > kGoal) bench::MarkMissed();
  std::printf("  boardsim, default board, text report   %6.2f ms\n", m.boardsim_ms);
  std::printf("  trivial program, the same libraries    %6.2f ms\n", m.trivial_ms);
  std::printf("  ratio                                  %5.2fx (%.2f-%.2f)   goal <= %.1fx  %s\n",
              m.median, m.low, m.high, kGoal, verdict);
}
const bench::Summary kStartUpSummary(&PrintStartUpSummary);

}  // namespace
