// boardsim merge: joins the JSON summaries of a sweep's (or a fault sweep's) shards into the
// summary of the whole.
#include <fmt/format.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "sim/io/json_file.h"
#include "sim/io/output_file.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/command.h"
#include "tools/boardsim/fault_sweep.h"
#include "tools/boardsim/sweep.h"

namespace boardsim::merge_command {

// Reads every shard's JSON summary into memory, then lets the first one decide whether they merge
// as a fault sweep or as a plain sweep, and prints the result as text or JSON. Define binds the
// command line to a shared Options, and the function it returns calls Run once parsing has filled
// that in.
struct Options {
  std::vector<std::string> shards;
  bool json = false;
};

int Run(const Options &o) {
  if (o.shards.empty()) return Fail("merge: name the shards' files (boardsim merge A.json B.json)");
  std::vector<nlohmann::json> shards;
  // One unreadable shard ends the command here, before merging, so a partial set is never summed
  // up as the whole.
  for (const auto &path : o.shards) {
    try {
      shards.push_back(sim::ReadJsonFile(path, "a sweep shard"));
    } catch (const sim::InputFileError &e) {
      std::string reason = e.reason();
      // Matches the start of the reason's wording, so rewording those messages in the reader
      // silently drops the hint.
      const char *hint = reason.rfind("is empty", 0) == 0
                             ? " (a shard whose sweep failed writes nothing: run it again)"
                         : reason.rfind("is not JSON", 0) == 0
                             ? " (shards are written with --json: boardsim sweep ... --shard K/N "
                               "--json > part.json)"
                             : "";
      return Fail(fmt::format("--merge {}{}", e.what(), hint));
    }
  }
  try {
    if (shards.front().is_object() && shards.front().contains("fault_sweep")) {
      std::string board_name;
      FaultSweepResult merged = MergeFaultSweeps(shards, &board_name);
      std::cout << (o.json ? sim::JsonText(FaultSweepJson(merged, board_name, {}), 2) + "\n"
                           : sim::PrintableText(merged.text));
      // Findings don't suppress the output: the merged summary is printed first, and only the exit
      // status tells them apart.
      return merged.Clean() ? sim::kExitCompleted : 1;
    }
    nlohmann::json merged = MergeSweeps(shards);
    std::cout << (o.json ? sim::JsonText(merged, 2) + "\n"
                         : sim::PrintableText(RenderSweep(merged)));
  } catch (const std::exception &e) {
    return Fail(e.what());
  }
  return sim::kExitCompleted;
}

std::function<int()> Define(CLI::App &app) {
  // The returned lambda shares ownership, keeping the option targets alive after Define returns.
  auto o = std::make_shared<Options>();
  app.add_option("shards", o->shards, "the JSON summaries (--json) of the shards");
  app.add_option("--merge", o->shards, "the same, as an option")->expected(1, -1);
  app.add_flag("--json", o->json, "print the merged summary as JSON");
  return [o] { return Run(*o); };
}

}  // namespace boardsim::merge_command

namespace boardsim {
std::function<int()> DefineMerge(CLI::App &app) {
  return merge_command::Define(app);
}
}  // namespace boardsim
