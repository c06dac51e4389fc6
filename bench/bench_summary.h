// Figures that compare: a bench file registers a summary, which runs after every benchmark has
// run and prints each figure (a ratio of two benchmarks of the same run, a rate) beside its goal.
#pragma once

#include <string>
#include <vector>

namespace bench {

// CPU time per iteration in nanoseconds of the benchmark named `name`: the median of its
// repetitions, or its only run. Negative when it did not run (filtered out, or failed).
double MedianNanoseconds(const std::string &name);

// The same in wall time: for benchmarks whose work runs in other processes.
double MedianRealNanoseconds(const std::string &name);

// The thread's CPU clock in nanoseconds: what another process or a descheduled moment does not
// add to. For comparisons measured interleaved within one benchmark.
double ThreadCpuNanoseconds();

// The value at quantile q (0..1) of values, nearest rank; values must not be empty.
double Quantile(std::vector<double> values, double q);

// The message a benchmark that failed gave, empty when it ran.
std::string FailureOf(const std::string &name);

// Marks the run as failed: a goal missed or a figure that could not be measured. The benchmark
// program then exits with status 1.
void MarkMissed();

// Registers `print` to run after the benchmarks. Use at namespace scope:
//   const bench::Summary kMySummary(&PrintMySummary);
struct Summary {
  explicit Summary(void (*print)());
};

}  // namespace bench
