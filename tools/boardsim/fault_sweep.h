// Fault sweep: boots a board once to record every call the modules make of a service, PPI or
// protocol entry that can fail, then boots it again once per recorded call with that call failing
// (with each status the modules tell apart), each boot in a child process of its own and within
// bounds of virtual time, steps and wall-clock time. Crashes, hangs, sanitizer reports and entry
// points that do not return their fixed results are counted and listed with what reproduces them.
#pragma once

#include <string>

#include "sim/boardfile/board_config.h"
#include "sim/boot/boot.h"

namespace boardsim {

struct FaultSweepOptions {
  std::string board_name;  // the board as the report names it
  std::string command;     // the command line that boots this board, to reproduce a bad run
  bool progress = false;
  sim::ImageRunnerFactory images;  // the real images instead of the host build, when given
};

struct FaultSweepResult {
  unsigned runs = 0;
  unsigned crashes = 0;
  unsigned hangs = 0;
  unsigned sanitizer_reports = 0;
  unsigned wrong_entry_results = 0;
  std::string text;  // the bad runs, then the summary line
  bool Clean() const { return crashes + hangs + sanitizer_reports + wrong_entry_results == 0; }
};

FaultSweepResult RunFaultSweep(const sim::BoardConfig &board, const FaultSweepOptions &options);

}  // namespace boardsim
