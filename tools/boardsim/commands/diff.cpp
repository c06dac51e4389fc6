// boardsim diff: two stored reports compared as --expect compares a run with one, every
// difference as a JSON pointer.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sim/io/json_file.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/command.h"
#include "tools/boardsim/commands/differences.h"

namespace boardsim::diff_command {

struct Options {
  std::vector<std::string> reports;
  std::vector<std::string> ignore;
};

int Run(const Options &o) {
  // The option asks for two values but is not required, so a bare "boardsim diff" still gets here
  // with an empty list; the indexing of reports below relies on this check.
  if (o.reports.size() != 2) return Fail("diff: name two reports: boardsim diff A.json B.json");
  std::vector<std::vector<std::string>> ignore;
  // Patterns are checked before either file is read, so a malformed --ignore is reported even when
  // a report is unreadable too.
  if (auto refused = IgnorePatterns(o.ignore, &ignore)) return Fail(*refused);
  nlohmann::json a, b;
  try {
    a = sim::ReadJsonFile(o.reports[0], "a report");
    b = sim::ReadJsonFile(o.reports[1], "a report");
  } catch (const sim::InputFileError &e) {
    return Fail(e.what());
  }
  // The first report takes the place that the stored one has under --expect, the second that of
  // the run.
  std::vector<sim::ReportDifference> differences = sim::CompareReports(a, b, ignore);
  if (differences.empty()) {
    fmt::print("boardsim: {} and {} match\n", o.reports[0], o.reports[1]);
    return sim::kExitCompleted;
  }
  fmt::print("boardsim: {} and {} differ in {} place{}\n", o.reports[0], o.reports[1],
             differences.size(), differences.size() == 1 ? "" : "s");
  // The names follow the order of the comparison above: A.json is the expected side, B.json the
  // actual one. Swapping one without the other would label the values with the wrong file.
  PrintDifferences(differences, {.expected = o.reports[0], .actual = o.reports[1]});
  return sim::kExitReportDiffers;
}

std::function<int()> Define(CLI::App &app) {
  auto o = std::make_shared<Options>();
  app.add_option("reports", o->reports, "A.json B.json: the two reports (--json, --expect)")
      ->expected(2);
  AddIgnoreOption(app, o->ignore);
  app.footer(
      "Exit status: 0 when the reports match, 1 when they differ, 2 for a file that cannot be "
      "read or is no JSON.");
  return [o] { return Run(*o); };
}

}  // namespace boardsim::diff_command

namespace boardsim {
std::function<int()> DefineDiff(CLI::App &app) {
  return diff_command::Define(app);
}
}  // namespace boardsim
