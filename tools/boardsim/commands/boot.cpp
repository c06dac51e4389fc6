// boardsim boot (what a bare boardsim does): boots the board once, across its resets, and
// writes the report as text or JSON, a trace, a serial log; compares it with a stored report;
// runs the real images, under gdb if asked.
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <iostream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <tuple>

#include "sim/io/json_file.h"
#include "sim/io/output_file.h"
#include "sim/report/report_diff.h"
#include "sim/report/report_text.h"
#include "sim/report/run_summary.h"
#include "sim/report/serial_log.h"
#include "tools/boardsim/command.h"
#include "tools/boardsim/commands/differences.h"
#include "tools/boardsim/image_support.h"
#include "tools/boardsim/junit.h"
#include "tools/boardsim/trace_file.h"
#include "tools/boardsim/workers.h"

namespace boardsim::boot_command {

struct Options {
  BoardOptions board;
  ImageOptions images;
  CoverageOption coverage;
  bool json = false;
  bool fail_on_warning = false;
  bool smbios_hex = false;
  std::string serial_log;
  bool serial_timestamps = false;
  std::string trace_path;
  std::string trace_filter;
  int gdb_port = -1;
  std::string gdb_module = "pei";
  std::string gdb_script;
  std::string expect;
  bool update_expected = false;
  std::vector<std::string> ignore;
  std::string junit;
  sim::ReportView view;
};

bool StandardOutputTaken(const Options &o) {
  return o.trace_path == kStandardStream || o.serial_log == kStandardStream;
}

// --expect: the report against the stored one; --update-expected stores it instead. The
// differences found are left in *differences.
int CheckExpected(const Options &o, const nlohmann::json &report,
                  std::vector<sim::ReportDifference> *found) {
  if (o.update_expected) {
    try {
      sim::WriteOutputFile(o.expect, sim::JsonText(sim::WithoutNotCompared(report), 2) + "\n");
    } catch (const sim::OutputFileError &e) {
      return OutputLost(e.what());
    }
    fmt::print(stderr, "boardsim: {}: written\n", o.expect);
    return sim::kExitCompleted;
  }
  std::optional<nlohmann::json> expected;
  try {
    expected = sim::ReadJsonFile(o.expect, "a stored report");
  } catch (const sim::InputFileError &e) {
    return Fail(e.what());
  }
  std::vector<std::vector<std::string>> ignore;
  if (auto refused = IgnorePatterns(o.ignore, &ignore)) return Fail(*refused);
  std::vector<sim::ReportDifference> &differences = *found;
  differences = sim::CompareReports(*expected, report, ignore);
  if (differences.empty()) {
    fmt::print("boardsim: the report matches {}\n", o.expect);
    return sim::kExitCompleted;
  }
  fmt::print("boardsim: the report differs from {} in {} place{}\n", o.expect, differences.size(),
             differences.size() == 1 ? "" : "s");
  PrintDifferences(differences, {});
  return sim::kExitReportDiffers;
}

// --trace-filter: the categories named, comma-separated; a name that is no category is a usage
// error that lists the valid ones.
std::optional<sim::TraceCategories> TraceFilter(const std::string &list, std::string *error) {
  sim::TraceCategories kept = 0;
  std::vector<std::string> valid;
  for (unsigned n = 0; n < sim::kTraceCategoryCount; ++n)
    valid.emplace_back(sim::TraceCategoryName(static_cast<sim::TraceCategory>(n)));
  std::stringstream names(list);
  for (std::string name; std::getline(names, name, ',');) {
    auto category = sim::TraceCategoryNamed(name);
    if (!category) {
      *error = fmt::format("--trace-filter: \"{}\" is no trace category; the categories are {}",
                           name, fmt::join(valid, ", "));
      return std::nullopt;
    }
    kept |= sim::TraceBit(*category);
  }
  if (kept == 0) {
    *error = fmt::format("--trace-filter names no category; the categories are {}",
                         fmt::join(valid, ", "));
    return std::nullopt;
  }
  return kept;
}

// The categories and what each holds, for --help.
std::string TraceCategoriesHelp() {
  std::string text = "Trace categories (--trace-filter):";
  for (unsigned n = 0; n < sim::kTraceCategoryCount; ++n) {
    auto category = static_cast<sim::TraceCategory>(n);
    AppendHelpRow(text, sim::TraceCategoryName(category), 7, sim::TraceCategoryMeaning(category));
  }
  return text;
}

int WriteOutputs(const Options &o, const sim::RunResult &result) {
  try {
    if (o.trace_path == kStandardStream) {
      WriteChromeTrace(std::cout, result);
      sim::FlushStandardOutput();
    } else if (!o.trace_path.empty()) {
      sim::OutputFile trace(o.trace_path);
      WriteChromeTrace(trace.Stream(), result);
      trace.Commit();
    }
    std::string serial =
        o.serial_log.empty() ? std::string() : sim::SerialLog(result.report, o.serial_timestamps);
    if (o.serial_log == kStandardStream) {
      std::cout << serial;
      sim::FlushStandardOutput();
    } else if (!o.serial_log.empty()) {
      sim::WriteOutputFile(o.serial_log, serial);
    }
  } catch (const sim::OutputFileError &e) {
    return OutputLost(e.what());
  }
  return sim::kExitCompleted;
}

// The run as one JUnit test case: its verdict is the exit status's (the comparison with the
// stored report, with each difference; the warnings, with --fail-on-warning; how the last boot
// ended otherwise), with the command line that runs it again.
JunitCase Verdict(const Options &o, const sim::BoardConfig &config, const nlohmann::json &report,
                  int status, const std::vector<sim::ReportDifference> &differences,
                  double seconds) {
  JunitCase c{.name = "boot " + config.name, .classname = "boardsim.boot", .seconds = seconds};
  c.output = g_program_name + " boot" + o.board.CommandLine() +
             (o.images.Given() ? " --images " + o.images.folder : "") +
             (o.fail_on_warning ? " --fail-on-warning" : "") +
             (o.expect.empty() ? "" : " --expect " + o.expect) + "\n" + sim::SummaryLine(report);
  if (status == sim::kExitCompleted) return c;
  if (status == sim::kExitReportDiffers) {
    c.failure = fmt::format("the report differs from {} in {} place{}", o.expect,
                            differences.size(), differences.size() == 1 ? "" : "s");
    for (const auto &d : differences) c.failure_text += sim::DifferenceText(d) + "\n";
    return c;
  }
  c.failure = sim::SummaryLine(report);
  if (!c.failure->empty() && c.failure->back() == '\n') c.failure->pop_back();
  const nlohmann::json &last = report["boots"].back();
  if (status == sim::kExitWarnings)
    for (const auto &w : last.value("warnings", nlohmann::json::array()))
      c.failure_text += w.value("kind", "") + ": " + w.value("detail", "") + "\n";
  else
    c.failure_text = last["end"].value("kind", "") + ": " + last["end"].value("detail", "");
  return c;
}

// Writes the report, or compares it with the stored one (the differences left in
// *differences); returns the exit status.
int Report(const Options &o, const nlohmann::json &report,
           std::vector<sim::ReportDifference> *differences) {
  if (!o.expect.empty()) return CheckExpected(o, report, differences);
  if (StandardOutputTaken(o)) {
    // The trace or the serial log went to standard output; the summary line still tells how
    // the run ended, on standard error.
    fmt::print(stderr, "{}", sim::PrintableText(sim::SummaryLine(report)));
  } else if (o.json) {
    std::cout << sim::JsonText(report, 2) << "\n";
  } else {
    std::string text = sim::RenderReport(report, o.view);
    if (o.smbios_hex) text += sim::RenderSmbiosHex(report);
    text += "\n";
    text += sim::SummaryLine(report);
    std::cout << sim::PrintableText(text);
  }
  return sim::ExitStatusOf(report, o.fail_on_warning);
}

// Boots the board and writes what the options ask for; returns the exit status.
int RunAndReport(const Options &o, const sim::BoardConfig &config, const sim::RunOptions &run,
                 const LoadedImages &images, CoverageRun &coverage) {
  auto started = std::chrono::steady_clock::now();
  // The run's result lives as long as the process, whose end gives its memory back at once:
  // freed node by node before that, the report's tree took a twentieth of a one-boot run.
  static sim::RunResult *const kept_to_the_end = new sim::RunResult;
  sim::RunResult &result = *kept_to_the_end;
  try {
    result = sim::RunBoard(config, run);
  } catch (const std::exception &e) {
    // The board file's checks keep the virtual board within its means; should one still be
    // exceeded, say so instead of ending in an uncaught exception.
    return Fail(fmt::format("{}: the board cannot be run: {}", config.source, e.what()));
  }
  AddReportHead(result.report, images);
  if (int status = WriteOutputs(o, result); status != sim::kExitCompleted) return status;
  try {
    coverage.Write();
  } catch (const sim::OutputFileError &e) {
    return OutputLost(e.what());
  } catch (const std::runtime_error &e) {
    return Fail(e.what());
  }
  std::vector<sim::ReportDifference> differences;
  int status = Report(o, result.report, &differences);
  if (!o.junit.empty() && !o.update_expected) {
    std::chrono::duration<double> took = std::chrono::steady_clock::now() - started;
    try {
      WriteJunit(o.junit, "boardsim boot",
                 {Verdict(o, config, result.report, status, differences, took.count())});
    } catch (const sim::OutputFileError &e) {
      return OutputLost(e.what());
    }
  }
  return status;
}

int Run(const Options &o, const CLI::App &app) {
  if (o.trace_path == kStandardStream && o.serial_log == kStandardStream)
    return Fail("--trace - and --serial-log -: standard output takes one of them");
  if (StandardOutputTaken(o))
    for (const char *name : {"--json", "--smbios-hex", "--verbose", "--expect"})
      if (app.count(name) > 0)
        return Fail(
            fmt::format("{}: standard output holds the {} (given as -); write that to a "
                        "file",
                        name, o.trace_path == kStandardStream ? "trace" : "serial log"));
  sim::RunOptions run{.trace = !o.trace_path.empty(), .trace_categories = sim::kAllTraceCategories};
  // Only the JSON report (printed, or compared with a stored one) and the detailed text show
  // each PCIe function's registers.
  run.pcie_registers = o.json || o.view.verbose || !o.expect.empty();
  if (app.count("--trace-filter") > 0) {
    std::string error;
    std::optional<sim::TraceCategories> kept = TraceFilter(o.trace_filter, &error);
    if (!kept) return Fail(error);
    run.trace_categories = *kept;
  }
  if (std::string refusal = o.coverage.Refusal(o.images); !refusal.empty()) return Fail(refusal);
  if (o.gdb_port >= 0 && !o.images.Given())
    return Fail(
        "--gdb: only the real images run under gdb; add --images build/release/firmware "
        "(make images builds them)");
  if (o.gdb_module == "both" && o.gdb_script.empty())
    return Fail(
        "--gdb-module both: gdb switches between the two modules' architectures through the "
        "files --gdb-script FILE writes; add --gdb-script");
  GdbRequest gdb{o.gdb_port, o.gdb_module, o.gdb_script};
  LoadedImages images;
  std::unique_ptr<CoverageRun> coverage;
  try {
    images = o.images.Load(o.coverage.Given(), gdb);
    run.images = images.factory;
    coverage = std::make_unique<CoverageRun>(o.coverage, images);
  } catch (const GdbSetUpError &e) {
    return Fail(fmt::format("--gdb {}: {}", o.gdb_port, e.what()));
  } catch (const std::exception &e) {
    return Fail(e.what());
  }

  sim::BoardConfig config;
  try {
    config = o.board.Build();
  } catch (const sim::BoardFileError &e) {
    return Fail(e.what());
  }
  WarnOfAnEmptyBoard(o.board, config);
  if (!run.images) return RunAndReport(o, config, run, images, *coverage);
  // gdb holds the processor for as long as the user likes: no wall-clock bound.
  if (gdb.port >= 0) config.bounds.wall_seconds = 0;
  // The emulator library may abort or fault on images it cannot translate: in a process of its
  // own, that ends the run as a finding instead of taking the tool down.
  std::string death;
  std::optional<int> status;
  try {
    status = RunInChildProcess(
        [&] {
          int child_status = RunAndReport(o, config, run, images, *coverage);
          if (gdb.port >= 0) FinishGdb(images, child_status);
          try {
            sim::FlushStandardOutput();
          } catch (const sim::OutputFileError &e) {
            return OutputLost(e.what());
          }
          return child_status;
        },
        &death);
  } catch (const std::exception &e) {
    return Fail(e.what());
  }
  if (status) return *status;
  fmt::print(stderr, "boardsim: {}: the emulator gave up on the images: the run {}\n",
             config.source, death);
  return sim::kExitFindings;
}

std::function<int()> Define(CLI::App &app) {
  auto o = std::make_shared<Options>();
  app.footer(std::string(kExitStatusHelp) + "\n\n" + WarningKindsHelp() + "\n\n" +
             TraceCategoriesHelp());
  o->board.Add(app);
  app.add_flag("--json", o->json, "print the report as JSON");
  app.add_flag("--fail-on-warning", o->fail_on_warning,
               "exit with status 7 when the last boot completed with warnings (the kinds are "
               "listed below)");
  app.add_flag("--verbose", o->view.verbose,
               "also show every PCIe function in detail, as lspci -vv does");
  app.add_flag("--smbios-hex", o->smbios_hex,
               "also dump the SMBIOS structures in hex (the JSON always has them)");
  app.add_option("--serial-log", o->serial_log,
                 "write the serial console of every boot to this file (- for standard output, in "
                 "place of the report)");
  app.add_flag("--serial-log-timestamps", o->serial_timestamps,
               "in the serial log, open each boot with a separator line and start each line "
               "with its virtual time");
  auto *trace = app.add_option("--trace", o->trace_path,
                               "write a Chrome/Perfetto trace of every boot to this file (open it "
                               "in ui.perfetto.dev or chrome://tracing); - for standard output, in "
                               "place of the report");
  app.add_option("--trace-filter", o->trace_filter,
                 "with --trace: keep only these categories, comma-separated, as "
                 "--trace-filter ipmi,pcd,phase (the categories are listed below)")
      ->needs(trace);
  auto *expect = app.add_option("--expect", o->expect,
                                "compare the report with a stored JSON report and print every "
                                "difference (exit status 1 when they differ)");
  app.add_flag("--update-expected", o->update_expected,
               "write the report to the --expect file instead")
      ->needs(expect);
  AddIgnoreOption(app, o->ignore)->needs(expect);
  app.add_option("--junit", o->junit,
                 "FILE: also write the run's verdict as JUnit XML, one test case: the comparison "
                 "with --expect (each difference in its failure), the warnings with "
                 "--fail-on-warning, how the last boot ended otherwise");
  o->images.Add(app);
  o->coverage.Add(app);
  auto *gdb = app.add_option("--gdb", o->gdb_port,
                             "with --images: PORT: stop before the first instruction of the PEI "
                             "image's entry and wait for gdb on 127.0.0.1:PORT (0: any free "
                             "port); the wall-clock bound of [bounds] is off under gdb. gdb's "
                             "reverse commands replay the run: they go back as far as the first "
                             "stop (the module's entry in boot 0), across resets; with "
                             "--gdb-module both, as far as the processor's last move from one "
                             "module to the other. monitor help lists the board's own commands")
                  ->check(CLI::Range(0, 65535));
  app.add_option("--gdb-module", o->gdb_module,
                 "with --gdb: the module gdb debugs, pei (default), dxe (stops at the DXE "
                 "driver's entry) or both (stops at the PEI module's entry; gdb takes "
                 "breakpoints in either and follows the processor from one to the other, as a "
                 "program that executes another; needs --gdb-script)")
      ->needs(gdb)
      ->check(CLI::IsMember({"pei", "dxe", "both"}));
  app.add_option("--gdb-script", o->gdb_script,
                 "with --gdb: FILE: before the boot waits, write a gdb command file that loads "
                 "each module's symbols where its image was loaded, and its frame rules "
                 "(FILE.<module>.frames, written beside it), and connects (gdb -x FILE)")
      ->needs(gdb);
  return [o, &app] { return Run(*o, app); };
}

}  // namespace boardsim::boot_command

namespace boardsim {
std::function<int()> DefineBoot(CLI::App &app) {
  return boot_command::Define(app);
}
}  // namespace boardsim
