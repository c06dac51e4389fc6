// Fault sweep: boots a board once to record every call the modules make of a service, PPI or
// protocol entry that can fail, then boots it again once per recorded call with that call failing
// (with each status the modules tell apart), each boot in a child process of its own and within
// bounds of virtual time, steps and wall-clock time. Crashes, hangs, sanitizer reports and entry
// points that do not return their fixed results are counted and listed with what reproduces them.
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/boardfile/board_config.h"
#include "sim/boot/boot.h"
#include "sweep.h"

namespace boardsim {

struct FaultSweepOptions {
  std::string board_name;  // the board as the report names it
  std::string command;     // the command line that boots this board, to reproduce a bad run
  bool progress = false;
  sim::ImageRunnerFactory images;  // the real images instead of the host build, when given
  Shard shard;                     // the part of the planned runs to make
  // What the runs count beside their outcomes (coverage): every run of the part, and the run
  // without a fault in the first part only, so that the parts add up to the whole sweep.
  const WorkerCounts *counts = nullptr;
};

// Whether this build can see sanitizer reports at all ("n/a" where it cannot).
bool SanitizersBuiltIn();

// A fault sweep, or the part of it one shard made: the bad runs, counted, and every run made
// (JSON: index in the plan, service, call, status, outcome, detail, the --set that reproduces it).
struct FaultSweepResult {
  unsigned planned = 0;  // runs in the whole plan, of every shard
  unsigned runs = 0;
  unsigned crashes = 0;
  unsigned hangs = 0;
  unsigned sanitizer_reports = 0;
  unsigned wrong_entry_results = 0;
  nlohmann::json recording;  // the boot without a fault: its outcome and detail
  nlohmann::json entries = nlohmann::json::array();
  std::string text;  // the bad runs, then the summary line
  bool Clean() const { return crashes + hangs + sanitizer_reports + wrong_entry_results == 0; }
};

FaultSweepResult RunFaultSweep(const sim::BoardConfig &board, const FaultSweepOptions &options);

// "fault sweep: R runs, C crashes, H hangs, S sanitizer reports, E entries not returning what the
// design says" ("sanitizer reports: n/a" in a build without sanitizers).
std::string FaultSweepSummaryLine(const FaultSweepResult &result);
// The result as --json writes it: board, planned, shard, recording, runs and the counts.
nlohmann::json FaultSweepJson(const FaultSweepResult &result, const std::string &board_name,
                              const Shard &shard);
// Joins the JSON of every shard of one fault sweep; throws SweepError naming what does not fit.
FaultSweepResult MergeFaultSweeps(const std::vector<nlohmann::json> &shards,
                                  std::string *board_name);

}  // namespace boardsim
