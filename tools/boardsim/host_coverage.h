// Coverage of the host build, in the instrumented build `make coverage` makes (build/coverage):
// clang's profile counters of the module code, written out by this process and by each worker,
// merged by llvm-profdata and turned into an lcov tracefile by llvm-cov, source paths relative to
// the tree. Elsewhere the host build counts nothing, and HostCoverageBuilt says so.
#pragma once

#include <string>
#include <vector>

#include "tools/boardsim/workers.h"

namespace boardsim {

bool HostCoverageBuilt();

class HostCoverage {
 public:
  // Starts from nothing: a scratch folder for the counters, and this process's counters reset.
  // Throws std::runtime_error when the folder cannot be made.
  HostCoverage();
  ~HostCoverage();
  HostCoverage(const HostCoverage &) = delete;
  HostCoverage &operator=(const HostCoverage &) = delete;

  // For workers: each resets what it inherited, and writes its counters to a file of its own,
  // whose name the parent keeps.
  const WorkerCounts &Counts() const { return counts_; }
  // The tracefile of this process's counters and every worker's; throws std::runtime_error when
  // the counters or the LLVM tools fail, sim::OutputFileError when the file cannot be written.
  void Write(const std::string &path);

 private:
  std::string WriteCounters(const std::string &name) const;

  std::string folder_;
  std::vector<std::string> profiles_;
  WorkerCounts counts_;
};

}  // namespace boardsim
