// boardsim fault-sweep: boots the board once per call of a service, PPI or protocol entry that
// the modules make, with that call failing, and counts crashes, hangs, sanitizer reports and
// wrong entry results.
#include "tools/boardsim/fault_sweep.h"

#include <fmt/format.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "sim/io/json_file.h"
#include "sim/io/output_file.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/command.h"
#include "tools/boardsim/fingerprint.h"
#include "tools/boardsim/junit.h"

namespace boardsim::fault_sweep_command {

struct Options {
  BoardOptions board;
  ImageOptions images;
  CoverageOption coverage;
  bool json = false;
  std::string junit;
  bool legacy_flag = false;
  std::string shard;
};

// Every run of the sweep as a JUnit test case, named by its service, call and status; a bad run
// (a crash, a hang, a sanitizer report, an entry's wrong result) fails with its detail, and each
// says how to make it again.
std::vector<JunitCase> RunCases(const FaultSweepResult &result) {
  std::vector<JunitCase> cases;
  for (const auto &run : result.entries) {
    JunitCase c{.name = fmt::format("{} call {} -> {}{}", run.value("service", ""),
                                    run.value("call", 0u), run.value("status", ""),
                                    run.value("null_interface", false) ? " (no interface)" : ""),
                .classname = "boardsim.fault-sweep." + run.value("service", std::string()),
                .output = run.value("reproduce", "") + "\n"};
    std::string outcome = run.value("outcome", "");
    if (outcome != "clean") {
      c.failure = fmt::format("{}: {}", outcome, run.value("detail", ""));
      c.failure_text = run.value("detail", "");
    }
    cases.push_back(std::move(c));
  }
  return cases;
}

// Boots the board once per call of a fault point, that call failing; --shard makes a part of the
// runs, --json writes every run.
int Run(const Options &o) {
  std::string command = g_program_name + o.board.CommandLine();
  if (o.images.Given()) command += " --images " + o.images.folder;
  FaultSweepResult result;
  nlohmann::json fingerprint;
  Shard shard;
  sim::BoardConfig config;
  try {
    sim::BoardDocument board = o.board.Load();
    config = board.Build();
    WarnOfAnEmptyBoard(o.board, config);
    if (!o.shard.empty()) shard = ParseShard(o.shard);
    if (std::string refusal = o.coverage.Refusal(o.images); !refusal.empty())
      return Fail(refusal);
    LoadedImages images = o.images.Load(o.coverage.Given());
    CoverageRun coverage(o.coverage, images);
    fingerprint = SweepFingerprint(board, "fault sweep", {}, images.firmware);
    result = RunFaultSweep(config, {config.name, command, static_cast<bool>(isatty(STDERR_FILENO)),
                                    images.factory, shard, coverage.Counts()});
    coverage.Write();
  } catch (const sim::OutputFileError &e) {
    return OutputLost(e.what());
  } catch (const std::exception &e) {
    return Fail(e.what());
  }
  if (!o.junit.empty()) {
    try {
      WriteJunit(o.junit, "boardsim fault-sweep " + config.name, RunCases(result));
    } catch (const sim::OutputFileError &e) {
      return OutputLost(e.what());
    }
  }
  if (o.json) {
    nlohmann::json out = FaultSweepJson(result, config.name, shard);
    out["fingerprint"] = std::move(fingerprint);
    std::cout << sim::JsonText(out, 2) << "\n";
  } else {
    std::cout << sim::PrintableText(result.text);
  }
  return result.Clean() ? sim::kExitCompleted : 1;
}

std::function<int()> Define(CLI::App &app) {
  auto o = std::make_shared<Options>();
  o->board.Add(app);
  app.add_flag("--json", o->json, "print every run as JSON");
  app.add_option("--shard", o->shard,
                 "K/N: make only the K-th of N parts of the runs (auto: from the CI job's "
                 "environment, as for a sweep)");
  o->images.Add(app);
  o->coverage.Add(app);
  app.add_option("--junit", o->junit,
                 "FILE: also write every run as a JUnit test case (named by service, call and "
                 "status; how to make it again in its output)");
  app.add_flag("--fault-sweep", o->legacy_flag,
               "the same as the command (as it was given before "
               "commands)");
  return [o] { return Run(*o); };
}

}  // namespace boardsim::fault_sweep_command

namespace boardsim {
std::function<int()> DefineFaultSweep(CLI::App &app) {
  return fault_sweep_command::Define(app);
}
}  // namespace boardsim
