// The benchmark program: every benchmark of bench/, then the summaries the bench files
// registered. By default each benchmark runs 9 repetitions in random interleaving with the others,
// so that the figures a summary compares saw the same load of a shared machine; a median of the
// repetitions is kept. Command-line flags of Google Benchmark still apply and override these.
#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "bench_summary.h"

namespace bench {

namespace {

struct Figure {
  double median = -1;
  double single = -1;
  double real_median = -1;  // wall time, for benchmarks whose work runs in other processes
  double real_single = -1;
  std::string failure;
};

std::map<std::string, Figure> &Figures() {
  static std::map<std::string, Figure> figures;
  return figures;
}

std::vector<void (*)()> &Summaries() {
  static std::vector<void (*)()> summaries;
  return summaries;
}

bool missed = false;

// Keeps each run's figures for the summaries and shows the medians (or single runs) on the
// console.
class KeepingReporter : public benchmark::ConsoleReporter {
 public:
  KeepingReporter() : ConsoleReporter(isatty(STDOUT_FILENO) ? OO_ColorTabular : OO_Tabular) {}

  void ReportRuns(const std::vector<Run> &reports) override {
    std::vector<Run> shown;
    for (const Run &run : reports) {
      std::string name = run.run_name.function_name;
      if (!run.run_name.args.empty()) name += "/" + run.run_name.args;
      Figure &figure = Figures()[name];
      if (run.error_occurred) {
        figure.failure = run.error_message;
        shown.push_back(run);
      } else if (run.run_type == Run::RT_Aggregate && run.aggregate_name == "median") {
        figure.median = ToNanoseconds(run.GetAdjustedCPUTime(), run.time_unit);
        figure.real_median = ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
        shown.push_back(run);
      } else if (run.run_type == Run::RT_Iteration) {
        figure.single = ToNanoseconds(run.GetAdjustedCPUTime(), run.time_unit);
        figure.real_single = ToNanoseconds(run.GetAdjustedRealTime(), run.time_unit);
        shown.push_back(run);
      }
    }
    ConsoleReporter::ReportRuns(shown);
  }

 private:
  static double ToNanoseconds(double value, benchmark::TimeUnit unit) {
    switch (unit) {
      case benchmark::kSecond:
        return value * 1e9;
      case benchmark::kMillisecond:
        return value * 1e6;
      case benchmark::kMicrosecond:
        return value * 1e3;
      default:
        return value;
    }
  }
};

}  // namespace

double MedianNanoseconds(const std::string &name) {
  auto it = Figures().find(name);
  if (it == Figures().end() || !it->second.failure.empty()) return -1;
  return it->second.median >= 0 ? it->second.median : it->second.single;
}

double MedianRealNanoseconds(const std::string &name) {
  auto it = Figures().find(name);
  if (it == Figures().end() || !it->second.failure.empty()) return -1;
  return it->second.real_median >= 0 ? it->second.real_median : it->second.real_single;
}

double ThreadCpuNanoseconds() {
  timespec now;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
  return now.tv_sec * 1e9 + now.tv_nsec;
}

double Quantile(std::vector<double> values, double q) {
  std::sort(values.begin(), values.end());
  return values[static_cast<size_t>(q * (values.size() - 1) + 0.5)];
}

std::string FailureOf(const std::string &name) {
  auto it = Figures().find(name);
  return it == Figures().end() ? std::string() : it->second.failure;
}

void MarkMissed() {
  missed = true;
}

Summary::Summary(void (*print)()) {
  Summaries().push_back(print);
}

}  // namespace bench

int main(int argc, char **argv) {
  std::vector<char *> args = {argv[0]};
  std::string defaults[] = {"--benchmark_repetitions=9",
                            "--benchmark_enable_random_interleaving=true",
                            "--benchmark_report_aggregates_only=true"};
  for (std::string &flag : defaults) args.push_back(flag.data());
  for (int i = 1; i < argc; ++i) args.push_back(argv[i]);
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  if (benchmark::ReportUnrecognizedArguments(count, args.data())) return 1;

  bench::KeepingReporter reporter;
  benchmark::RunSpecifiedBenchmarks(&reporter);
  benchmark::Shutdown();
  for (void (*print)() : bench::Summaries()) print();
  return bench::missed ? 1 : 0;
}
