// boardsim sweep: boots the board once for every value of one or more integer keys (every
// combination of them), spread over worker processes, and groups the boards by outcome.
#include "tools/boardsim/sweep.h"

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <iostream>
#include <nlohmann/json.hpp>

#include "sim/boardfile/board_schema.h"
#include "sim/io/json_file.h"
#include "sim/io/output_file.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/command.h"
#include "tools/boardsim/fingerprint.h"
#include "tools/boardsim/junit.h"

namespace boardsim::sweep_command {

struct Options {
  BoardOptions board;
  ImageOptions images;
  CoverageOption coverage;
  std::vector<std::string> sweeps;
  bool json = false;
  unsigned jobs = 1;
  std::string shard;
  std::string show;
  std::string junit;
};

// Every outcome of the sweep as a JUnit test case: it fails when its boards' last boot did not
// complete (a halt, a hang, a fault, a board still resetting), as far as the fields shown tell.
std::vector<JunitCase> OutcomeCases(const nlohmann::json &summary) {
  std::vector<JunitCase> cases;
  const nlohmann::json &groups = summary.at("outcomes");
  for (size_t i = 0; i < groups.size(); ++i) {
    const nlohmann::json &outcome = groups[i].at("outcome");
    size_t boards = groups[i].at("boards").get<size_t>();
    // One swept key: its values alone would not say which key they are.
    std::string which = summary.at("sweep").size() == 1 ? summary["sweep"][0].value("key", "") +
                                                              "=" + OutcomeBoardsText(summary, i)
                                                        : OutcomeBoardsText(summary, i);
    JunitCase c{.name = fmt::format("outcome {} of {}: {} board{} ({})", i + 1, groups.size(),
                                    boards, boards == 1 ? "" : "s", which),
                .classname = "boardsim.sweep",
                .output = sim::JsonText(outcome) + "\n"};
    if (outcome.contains("halt") && outcome["halt"].value("ended_by", "") != "completed")
      c.failure = fmt::format("the last boot ended by {}{}", outcome["halt"].value("ended_by", ""),
                              outcome["halt"].value("detail", "").empty()
                                  ? ""
                                  : ": " + outcome["halt"].value("detail", ""));
    cases.push_back(std::move(c));
  }
  return cases;
}

// Every point of the sweep is the board with each swept key set to its value there, checked as
// a --set of that value would be.
int Run(const Options &o) {
  try {
    sim::BoardDocument board = o.board.Load();
    sim::BoardConfig config = board.Build();
    WarnOfAnEmptyBoard(o.board, config);
    SweepPlan plan;
    for (const auto &option : o.sweeps) plan.Add(option);
    for (const auto &axis : plan.axes) {
      const sim::SchemaKey *key = sim::BoardKeyAt(axis.key, "--sweep " + axis.key);
      if (!key || (key->type != sim::KeyType::kInteger && key->type != sim::KeyType::kBytes))
        throw SweepError(fmt::format("--sweep {}: only integer keys can be swept; {} is {}",
                                     axis.key, axis.key,
                                     key ? sim::TypeText(*key) : std::string("a table")));
    }
    if (std::string refusal = o.coverage.Refusal(o.images); !refusal.empty())
      throw SweepError(refusal);
    LoadedImages images = o.images.Load(o.coverage.Given());
    CoverageRun coverage(o.coverage, images);
    SweepRun run{.show = o.show.empty() ? ShowFieldNames() : ParseShow(o.show),
                 .jobs = o.jobs,
                 .shard = o.shard.empty() ? Shard{} : ParseShard(o.shard),
                 .progress = isatty(STDERR_FILENO) != 0,
                 .images = images.factory,
                 .counts = coverage.Counts()};
    // Every point sets every swept key, so one copy of the board serves them all.
    sim::BoardDocument point = board;
    auto board_at = [&](const std::vector<uint64_t> &values) {
      for (size_t k = 0; k < values.size(); ++k) {
        std::string value = std::to_string(values[k]);
        point.Set(plan.axes[k].key, value, fmt::format("--sweep {}={}", plan.axes[k].key, value));
      }
      return point.Build();
    };
    nlohmann::json fingerprint =
        SweepFingerprint(board, plan.Describe(), run.show, images.firmware);
    nlohmann::json summary = RunSweep(plan, config.name, board_at, run);
    summary["fingerprint"] = std::move(fingerprint);
    if (!o.junit.empty())
      WriteJunit(o.junit, "boardsim sweep " + plan.Describe(), OutcomeCases(summary));
    coverage.Write();
    std::cout << (o.json ? sim::JsonText(summary, 2) + "\n"
                         : sim::PrintableText(RenderSweep(summary)));
  } catch (const sim::OutputFileError &e) {
    return OutputLost(e.what());
  } catch (const SweepFinding &e) {
    fmt::print(stderr, "boardsim: {}\n", e.what());
    return sim::kExitFindings;
  } catch (const sim::BoardFileError &e) {
    return Fail(e.what());
  } catch (const std::exception &e) {
    return Fail(e.what());
  }
  return sim::kExitCompleted;
}

std::function<int()> Define(CLI::App &app) {
  auto o = std::make_shared<Options>();
  app.add_option("--sweep", o->sweeps,
                 "KEY=RANGE: boot once for every value of an integer key (i2c.input_a=0..255, "
                 "tokens.4=0,3,8..12, 0x hex allowed) and group the boards by outcome; "
                 "several give every combination; a or b: board input byte A or B")
      ->expected(1)
      ->take_all()
      ->required();
  o->board.Add(app);
  app.add_flag("--json", o->json, "print the summary as JSON (what merge joins)");
  app.add_option("--jobs", o->jobs, "worker processes (default 1)")->check(CLI::Range(1u, 256u));
  app.add_option("--shard", o->shard,
                 "K/N: run only the K-th of N parts of the sweep; auto: the part and the number "
                 "of parts from the CI job's environment (GitLab's CI_NODE_INDEX and "
                 "CI_NODE_TOTAL, a Slurm array's SLURM_ARRAY_TASK_ID and SLURM_ARRAY_TASK_COUNT); "
                 "auto/N: N parts, the part from those, a Kubernetes indexed Job's "
                 "JOB_COMPLETION_INDEX or GNU parallel's PARALLEL_SEQ");
  app.add_option("--show", o->show,
                 fmt::format("the outcome fields the sweep groups by and shows, comma-separated: "
                             "{} (default: all), or JSON pointers into the last boot's report, "
                             "as /tokens/4",
                             fmt::join(ShowFieldNames(), ", ")));
  o->images.Add(app);
  o->coverage.Add(app);
  app.add_option("--junit", o->junit,
                 "FILE: also write every outcome as a JUnit test case, failing where its boards' "
                 "last boot did not complete");
  return [o] { return Run(*o); };
}

}  // namespace boardsim::sweep_command

namespace boardsim {
std::function<int()> DefineSweep(CLI::App &app) {
  return sweep_command::Define(app);
}
}  // namespace boardsim
