// boardsim: boots a virtual board through BoardDetectPei and BoardPolicyDxe and reports what
// happened. The exit status tells how the run ended (see kExitStatusHelp).
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>
#include <string_view>

#include "fault_sweep.h"
#include "fingerprint.h"
#include "sim/boardfile/board_document.h"
#include "sim/boardfile/board_file.h"
#include "sim/boardfile/board_schema.h"
#include "sim/boot/boot.h"
#include "sim/cpu/gdb_stub.h"
#include "sim/cpu/image_runner.h"
#include "sim/io/json_file.h"
#include "sim/io/output_file.h"
#include "sim/report/report_diff.h"
#include "sim/report/report_text.h"
#include "sim/report/run_summary.h"
#include "sim/report/serial_log.h"
#include "sweep.h"
#include "trace_file.h"
#include "version.h"
#include "workers.h"

namespace {

constexpr const char *kExitStatusHelp = R"(Exit status:
  0  the last boot completed (resets before it are part of the run)
  1  --expect: the report differs from the stored one
  2  a usage error, or a board file, --set value or file that cannot be used
  3  the last boot halted
  4  the board was still resetting when max_boots cut it off
  5  a module's entry returned an error status
  6  --images: the real images ran into findings (a fault or a hang ends its boot; "findings" in
     the report), or the emulator gave up on them
  7  --fail-on-warning: the last boot completed with warnings ("warnings" in its report)
  8  a report, log, trace or stored report could not be written (the message names it), whatever
     the run did
  9  the last boot ran past a bound of [bounds] (virtual time, steps, wall-clock time) and was
     ended as a hang
  10 --gdb: gdb killed the boot (kill); no report is written
With --expect the status says whether the report matches (0, 1 or 2); how the boots ended is part
of the report. With --fault-sweep it is 1 when any run crashed, hung, drew a sanitizer report or
had an entry return something other than its fixed result, else 0 (2 for bad input).
A sweep or --merge exits 0 once every board is booted and summarised, 2 for bad input or a
board that cannot be run (the message names its values); how each board ended is part of the
summary.)";

struct Options {
  std::string board_path;
  std::vector<std::string> settings;
  bool json = false;
  bool fail_on_warning = false;
  bool smbios_hex = false;
  std::string serial_log;
  bool serial_timestamps = false;
  std::string trace_path;
  std::vector<std::string> sweeps;
  unsigned jobs = 1;
  std::string shard;
  std::string show;
  std::vector<std::string> merge;
  std::string trace_filter;
  bool fault_sweep = false;
  std::string images;
  int gdb_port = -1;
  std::string gdb_module = "pei";
  std::string gdb_script;
  std::string expect;
  bool update_expected = false;
  bool describe = false;
  bool print_board = false;
  std::string describe_section;
  bool markdown = false;
  sim::ReportView view;
};

int Fail(const std::string &message) {
  fmt::print(stderr, "boardsim: {}\n", message);
  return sim::kExitBadInput;
}

// --gdb: the stub, listening before the boot starts, for the module asked for, with the debug
// twin of its image (what make images writes beside it) as the symbols gdb loads.
std::shared_ptr<sim::cpu::GdbStub> StartGdbStub(const Options &o) {
  sim::cpu::GdbTarget target;
  target.pei = o.gdb_module == "pei";
  target.module_name = target.pei ? "BoardDetectPei" : "BoardPolicyDxe";
  std::error_code error;
  std::filesystem::path folder = std::filesystem::absolute(o.images, error);
  if (error) folder = o.images;
  target.symbols_path = (folder / (target.module_name + ".debug.efi")).lexically_normal().string();
  if (!std::filesystem::exists(target.symbols_path, error))
    fmt::print(stderr,
               "boardsim: warning: --gdb: {} is missing: gdb will find no functions or lines "
               "(make images writes it beside the image)\n",
               target.symbols_path);
  if (!o.gdb_script.empty())
    target.script_path = std::filesystem::absolute(o.gdb_script, error).string();
  return std::make_shared<sim::cpu::GdbStub>(static_cast<uint16_t>(o.gdb_port), target);
}

// An output that could not be written: the run ends with its own status, whatever it did.
int OutputLost(const std::string &message) {
  fmt::print(stderr, "boardsim: {}\n", message);
  return sim::kExitOutputLost;
}

// --expect: the report against the stored one; --update-expected stores it instead.
int CheckExpected(const Options &o, const nlohmann::json &report) {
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
  std::vector<sim::ReportDifference> differences = sim::CompareReports(*expected, report);
  if (differences.empty()) {
    fmt::print("boardsim: the report matches {}\n", o.expect);
    return sim::kExitCompleted;
  }
  fmt::print("boardsim: the report differs from {} in {} place{}\n", o.expect, differences.size(),
             differences.size() == 1 ? "" : "s");
  const size_t kShown = 50;
  for (size_t i = 0; i < differences.size() && i < kShown; ++i)
    fmt::print("  {}\n", sim::PrintableText(sim::DifferenceText(differences[i])));
  if (differences.size() > kShown) fmt::print("  ... and {} more\n", differences.size() - kShown);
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
    text += fmt::format("\n  {:<7} {}", sim::TraceCategoryName(category),
                        sim::TraceCategoryMeaning(category));
  }
  return text;
}

// "-" names standard output, which then holds that output instead of the report, or, for
// --board, standard input.
constexpr const char *kStandardOutput = "-";
constexpr unsigned kReportFormatVersion = 1;
constexpr const char *kStandardInputName = "<standard input>";

bool StandardOutputTaken(const Options &o) {
  return o.trace_path == kStandardOutput || o.serial_log == kStandardOutput;
}

int WriteOutputs(const Options &o, const sim::RunResult &result) {
  try {
    if (o.trace_path == kStandardOutput) {
      boardsim::WriteChromeTrace(std::cout, result);
      sim::FlushStandardOutput();
    } else if (!o.trace_path.empty()) {
      sim::OutputFile trace(o.trace_path);
      boardsim::WriteChromeTrace(trace.Stream(), result);
      trace.Commit();
    }
    std::string serial =
        o.serial_log.empty() ? std::string() : sim::SerialLog(result.report, o.serial_timestamps);
    if (o.serial_log == kStandardOutput) {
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

// The board file on standard input (--board -), read whole within the board files' limit; a
// base it names is taken relative to the working folder.
sim::BoardDocument BoardFromStandardInput() {
  std::string text;
  char buffer[4096];
  while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(std::cin.gcount()));
    if (text.size() > sim::kMaxBoardFileBytes)
      throw sim::BoardFileError(kStandardInputName, 0, "",
                                fmt::format("is larger than {} bytes", sim::kMaxBoardFileBytes));
  }
  if (std::cin.bad()) throw sim::BoardFileError(kStandardInputName, 0, "", "cannot be read");
  if (text.empty()) throw sim::BoardFileError(kStandardInputName, 0, "", "is empty");
  return sim::BoardDocument::Parse(text, kStandardInputName);
}

// A sweep boots many boards and --merge boots none: an option that cannot be honoured for them
// is refused, not silently dropped.
bool RefuseOthers(const CLI::App &app, const char *what, const std::set<std::string> &honoured) {
  for (const CLI::Option *option : app.get_options())
    if (option->count() > 0 && !honoured.count(option->get_name())) {
      Fail(fmt::format("{}: {} cannot honour it", option->get_name(), what));
      return true;
    }
  return false;
}

int Merge(const Options &o) {
  std::vector<nlohmann::json> shards;
  for (const auto &path : o.merge) {
    try {
      shards.push_back(sim::ReadJsonFile(path, "a sweep shard"));
    } catch (const sim::InputFileError &e) {
      bool text = std::string(e.what()).find("is not JSON") != std::string::npos;
      return Fail(fmt::format("--merge {}{}", e.what(),
                              text ? " (shards are written with --json: boardsim --sweep ... "
                                     "--shard K/N --json > part.json)"
                                   : ""));
    }
  }
  try {
    if (!shards.empty() && shards.front().is_object() && shards.front().contains("fault_sweep")) {
      std::string board_name;
      boardsim::FaultSweepResult merged = boardsim::MergeFaultSweeps(shards, &board_name);
      std::cout << (o.json
                        ? sim::JsonText(boardsim::FaultSweepJson(merged, board_name, {}), 2) + "\n"
                        : sim::PrintableText(merged.text));
      return merged.Clean() ? sim::kExitCompleted : 1;
    }
    nlohmann::json merged = boardsim::MergeSweeps(shards);
    std::cout << (o.json ? sim::JsonText(merged, 2) + "\n"
                         : sim::PrintableText(boardsim::RenderSweep(merged)));
  } catch (const std::exception &e) {
    return Fail(e.what());
  }
  return sim::kExitCompleted;
}

// Every point of the sweep is the board with each swept key set to its value there, checked as
// a --set of that value would be.
int Sweep(const Options &o, const sim::BoardDocument &board, const std::string &board_name,
          const sim::ImageRunnerFactory &images) {
  try {
    boardsim::SweepPlan plan;
    for (const auto &option : o.sweeps) plan.Add(option);
    for (const auto &axis : plan.axes) {
      const sim::SchemaKey *key = sim::BoardKeyAt(axis.key, "--sweep " + axis.key);
      if (!key || (key->type != sim::KeyType::kInteger && key->type != sim::KeyType::kBytes))
        throw boardsim::SweepError(
            fmt::format("--sweep {}: only integer keys can be swept; {} is {}", axis.key, axis.key,
                        key ? sim::TypeText(*key) : std::string("a table")));
    }
    boardsim::SweepRun run{
        .show = o.show.empty() ? boardsim::ShowFieldNames() : boardsim::ParseShow(o.show),
        .jobs = o.jobs,
        .shard = o.shard.empty() ? boardsim::Shard{} : boardsim::ParseShard(o.shard),
        .progress = isatty(STDERR_FILENO) != 0,
        .images = images};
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
        boardsim::SweepFingerprint(board, plan.Describe(), run.show, o.images);
    nlohmann::json summary = boardsim::RunSweep(plan, board_name, board_at, run);
    summary["fingerprint"] = std::move(fingerprint);
    std::cout << (o.json ? sim::JsonText(summary, 2) + "\n"
                         : sim::PrintableText(boardsim::RenderSweep(summary)));
  } catch (const boardsim::SweepFinding &e) {
    fmt::print(stderr, "boardsim: {}\n", e.what());
    return sim::kExitFindings;
  } catch (const std::exception &e) {
    return Fail(e.what());
  }
  return sim::kExitCompleted;
}

// Boots the board once per call of a fault point, that call failing; --shard makes a part of the
// runs, --json writes every run.
int FaultSweep(const Options &o, const sim::BoardDocument &board, const sim::BoardConfig &config,
               const sim::ImageRunnerFactory &images, const char *argv0) {
  std::string command = std::filesystem::path(argv0).filename().string();
  if (!o.board_path.empty()) command += " --board " + o.board_path;
  for (const auto &setting : o.settings) command += " --set '" + setting + "'";
  if (!o.images.empty()) command += " --images " + o.images;
  boardsim::FaultSweepResult result;
  nlohmann::json fingerprint;
  boardsim::Shard shard;
  try {
    if (!o.shard.empty()) shard = boardsim::ParseShard(o.shard);
    fingerprint = boardsim::SweepFingerprint(board, "fault sweep", {}, o.images);
    result = boardsim::RunFaultSweep(
        config, {config.name, command, static_cast<bool>(isatty(STDERR_FILENO)), images, shard});
  } catch (const std::exception &e) {
    return Fail(e.what());
  }
  if (o.json) {
    nlohmann::json out = boardsim::FaultSweepJson(result, config.name, shard);
    out["fingerprint"] = std::move(fingerprint);
    std::cout << sim::JsonText(out, 2) << "\n";
  } else {
    std::cout << sim::PrintableText(result.text);
  }
  return result.Clean() ? sim::kExitCompleted : 1;
}

// Boots the board and writes what the options ask for; returns the exit status.
int RunAndReport(const Options &o, const sim::BoardConfig &config, const sim::RunOptions &run) {
  sim::RunResult result;
  try {
    result = sim::RunBoard(config, run);
  } catch (const std::exception &e) {
    // The board file's checks keep the virtual board within its means; should one still be
    // exceeded, say so instead of ending in an uncaught exception.
    return Fail(fmt::format("{}: the board cannot be run: {}", config.source, e.what()));
  }
  result.report["driver_build"] = boardsim::kDriverBuild;
  // What reads the report can tell its shape (raised when a field changes meaning or goes) and
  // the tool that wrote it.
  result.report["format_version"] = kReportFormatVersion;
  result.report["boardsim_version"] = boardsim::kVersion;
  if (int status = WriteOutputs(o, result); status != sim::kExitCompleted) return status;
  if (!o.expect.empty()) return CheckExpected(o, result.report);
  if (StandardOutputTaken(o)) {
    // The trace or the serial log went to standard output; the summary line still tells how
    // the run ended, on standard error.
    fmt::print(stderr, "{}", sim::PrintableText(sim::SummaryLine(result.report)));
  } else if (o.json) {
    std::cout << sim::JsonText(result.report, 2) << "\n";
  } else {
    std::string text = sim::RenderReport(result.report, o.view);
    if (o.smbios_hex) text += sim::RenderSmbiosHex(result.report);
    std::cout << sim::PrintableText(text + "\n" + sim::SummaryLine(result.report));
  }
  return sim::ExitStatusOf(result.report, o.fail_on_warning);
}

// The first --option on the command line that the tool does not have, as an error that names
// the nearest one it has.
std::optional<std::string> UnknownOption(const CLI::App &app, int argc, char **argv) {
  std::vector<std::string> names;
  for (const CLI::Option *option : app.get_options())
    for (const std::string &name : option->get_lnames()) names.push_back("--" + name);
  for (int i = 1; i < argc; ++i) {
    std::string_view arg = argv[i];
    if (arg == "--") break;
    if (arg.size() < 3 || arg.substr(0, 2) != "--") continue;
    std::string name(arg.substr(0, arg.find('=')));
    if (std::find(names.begin(), names.end(), name) != names.end()) continue;
    auto near = sim::NearestName(name, names);
    return fmt::format("unknown option {}{}", name,
                       near ? fmt::format("; did you mean {}?", *near) : "; see boardsim --help");
  }
  return std::nullopt;
}

int Main(int argc, char **argv) {
  CLI::App app{"boardsim: boots the board-support firmware on a virtual board"};
  app.footer(std::string(kExitStatusHelp) + "\n\n" + TraceCategoriesHelp());
  app.set_version_flag("--version",
                       fmt::format("boardsim {} (git {}, {} driver build)", boardsim::kVersion,
                                   boardsim::kRevision, boardsim::kDriverBuild));
  Options o;
  app.add_option("--board", o.board_path,
                 "board description file (TOML), - for standard input; default: the built-in "
                 "board");
  app.add_option("--set", o.settings,
                 "KEY=VALUE: set a key of the board, as tokens.1=0 or i2c.input_a=[0x0A]; "
                 "repeatable, applied in order after the board file")
      ->expected(1)
      ->take_all();
  app.add_flag("--json", o.json, "print the report as JSON");
  app.add_flag("--print-board", o.print_board,
               "print the board as resolved (base, overlays, --set), each value with where it "
               "came from (file and line, --set, or default), and exit");
  app.add_flag("--fail-on-warning", o.fail_on_warning,
               "exit with status 7 when the last boot completed with warnings (an error status "
               "returned, registers left unwritten, a MAC read as all ones, a silent BMC, an "
               "injected fault that fired)");
  app.add_flag("--verbose", o.view.verbose,
               "also show every PCIe function in detail, as lspci -vv does");
  app.add_flag("--smbios-hex", o.smbios_hex,
               "also dump the SMBIOS structures in hex (the JSON always has them)");
  app.add_option("--serial-log", o.serial_log,
                 "write the serial console of every boot to this file (- for standard output, in "
                 "place of the report)");
  app.add_flag("--serial-log-timestamps", o.serial_timestamps,
               "in the serial log, open each boot with a separator line and start each line "
               "with its virtual time");
  auto *trace = app.add_option("--trace", o.trace_path,
                               "write a Chrome/Perfetto trace of every boot to this file (open it "
                               "in ui.perfetto.dev or chrome://tracing); - for standard output, in "
                               "place of the report");
  auto *trace_filter =
      app.add_option("--trace-filter", o.trace_filter,
                     "with --trace: keep only these categories, comma-separated, as "
                     "--trace-filter ipmi,pcd,phase (the categories are listed below)")
          ->needs(trace);
  auto *sweep =
      app.add_option("--sweep", o.sweeps,
                     "KEY=RANGE: boot once for every value of an integer key (i2c.input_a=0..255, "
                     "tokens.4=0,3,8..12, 0x hex allowed) and group the boards by outcome; "
                     "several give every combination; a or b: board input byte A or B")
          ->expected(1)
          ->take_all();
  app.add_option("--jobs", o.jobs, "worker processes for a sweep (default 1)")
      ->check(CLI::Range(1u, 256u));
  app.add_option("--shard", o.shard, "K/N: run only the K-th of N parts of a sweep");
  app.add_option("--show", o.show,
                 "the outcome fields a sweep groups by and shows, from tokens, halt, smbios, "
                 "macs, suppressed (default: all)");
  app.add_option("--merge", o.merge,
                 "join the JSON summaries (--json) of a sweep's shards into the summary of the "
                 "whole sweep")
      ->expected(1, -1);
  auto *fault_sweep =
      app.add_flag("--fault-sweep", o.fault_sweep,
                   "boot once per call of a service, PPI or protocol entry that the modules make, "
                   "with that call failing, and count crashes, hangs, sanitizer reports and wrong "
                   "entry results")
          ->excludes(sweep);
  auto *expect = app.add_option("--expect", o.expect,
                                "compare the report with a stored JSON report and print every "
                                "difference (exit status 1 when they differ)")
                     ->excludes(sweep)
                     ->excludes(fault_sweep);
  app.add_flag("--update-expected", o.update_expected,
               "write the report to the --expect file instead")
      ->needs(expect);
  auto *describe =
      app.add_option("--describe", o.describe_section,
                     "print every table and key a board file may hold (or those of one "
                     "table, as --describe pcie) and exit")
          ->expected(0, 1);
  app.add_flag("--markdown", o.markdown, "with --describe: print boards/README.md")
      ->needs(describe);
  app.add_option(
      "--images", o.images,
      "boot the firmware images `make images` built into this folder (BoardDetectPei.efi, "
      "BoardPolicyDxe.efi and their maps) on emulated processors instead of the host build");
  auto *gdb = app.add_option("--gdb", o.gdb_port,
                             "with --images: PORT: stop before the first instruction of the PEI "
                             "image's entry and wait for gdb on 127.0.0.1:PORT (0: any free "
                             "port); the wall-clock bound of [bounds] is off under gdb")
                  ->check(CLI::Range(0, 65535));
  app.add_option("--gdb-module", o.gdb_module,
                 "with --gdb: the module gdb debugs, pei (default) or dxe (stops at the DXE "
                 "driver's entry)")
      ->needs(gdb)
      ->check(CLI::IsMember({"pei", "dxe"}));
  app.add_option("--gdb-script", o.gdb_script,
                 "with --gdb: FILE: before the boot waits, write a gdb command file that loads "
                 "the module's symbols where its image was loaded and connects (gdb -x FILE)")
      ->needs(gdb);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help and --version print and succeed; every usage error is exit status 2, whatever
    // number the command-line library gives it, and says "boardsim:" first, as every error does.
    if (e.get_exit_code() == 0) return app.exit(e) == 0 ? sim::kExitCompleted : sim::kExitBadInput;
    if (auto unknown = UnknownOption(app, argc, argv)) return Fail(*unknown);
    return Fail(fmt::format("{} (boardsim --help lists the options)", e.what()));
  }

  if (!o.merge.empty()) {
    if (RefuseOthers(app, "--merge", {"--merge", "--json"})) return sim::kExitBadInput;
    return Merge(o);
  }
  if (!o.sweeps.empty() && RefuseOthers(app, "a sweep",
                                        {"--sweep", "--board", "--set", "--json", "--jobs",
                                         "--shard", "--show", "--images"}))
    return sim::kExitBadInput;
  if (o.print_board && RefuseOthers(app, "--print-board", {"--print-board", "--board", "--set"}))
    return sim::kExitBadInput;
  if (o.trace_path == kStandardOutput && o.serial_log == kStandardOutput)
    return Fail("--trace - and --serial-log -: standard output takes one of them");
  if (StandardOutputTaken(o))
    for (const char *name : {"--json", "--smbios-hex", "--verbose", "--expect"})
      if (app.count(name) > 0)
        return Fail(
            fmt::format("{}: standard output holds the {} (given as -); write that to a "
                        "file",
                        name, o.trace_path == kStandardOutput ? "trace" : "serial log"));
  if (o.fault_sweep &&
      RefuseOthers(app, "--fault-sweep",
                   {"--fault-sweep", "--board", "--set", "--json", "--shard", "--images"}))
    return sim::kExitBadInput;
  if (o.sweeps.empty() && !o.fault_sweep)
    for (const char *name : {"--jobs", "--shard", "--show"})
      if (app.count(name) > 0)
        return Fail(fmt::format("{}: only a sweep (--sweep) takes it", name));

  if (describe->count() > 0) {
    std::string text =
        o.markdown ? sim::BoardSchemaMarkdown() : sim::DescribeBoardSchema(o.describe_section);
    std::vector<std::string> tables;
    for (const auto &key : sim::BoardSchema().keys)
      if (key.table) tables.emplace_back(key.name);
    if (text.empty()) {
      auto near = sim::NearestName(o.describe_section, tables);
      return Fail(fmt::format(
          "--describe {}: board files have no such table{}; the tables are {}", o.describe_section,
          near ? fmt::format(" (did you mean \"{}\"?)", *near) : "", fmt::join(tables, ", ")));
    }
    std::cout << text;
    return sim::kExitCompleted;
  }

  sim::RunOptions run{.trace = !o.trace_path.empty(), .trace_categories = sim::kAllTraceCategories};
  if (trace_filter->count() > 0) {
    std::string error;
    std::optional<sim::TraceCategories> kept = TraceFilter(o.trace_filter, &error);
    if (!kept) return Fail(error);
    run.trace_categories = *kept;
  }

  if (o.gdb_port >= 0 && o.images.empty())
    return Fail(
        "--gdb: only the real images run under gdb; add --images build/release/firmware "
        "(make images builds them)");
  std::shared_ptr<sim::cpu::GdbStub> gdb_stub;
  sim::ImageRunnerFactory images;
  if (!o.images.empty()) {
    try {
      if (o.gdb_port >= 0) gdb_stub = StartGdbStub(o);
      images = sim::cpu::FirmwareImages(o.images).Factory({.gdb = gdb_stub});
    } catch (const sim::cpu::GdbStubError &e) {
      return Fail(fmt::format("--gdb {}: {}", o.gdb_port, e.what()));
    } catch (const std::exception &e) {
      return Fail(
          fmt::format("--images {}: {} (make images builds them into "
                      "build/release/firmware)",
                      o.images, e.what()));
    }
  }

  sim::BoardConfig config;
  std::optional<sim::BoardDocument> board;
  try {
    board = o.board_path.empty()              ? sim::BoardDocument::Default()
            : o.board_path == kStandardOutput ? BoardFromStandardInput()
                                              : sim::BoardDocument::Load(o.board_path);
    for (const auto &setting : o.settings) board->Assign(setting);
    config = board->Build();
  } catch (const sim::BoardFileError &e) {
    return Fail(e.what());
  }
  for (const auto &note : board->Notes()) fmt::print(stderr, "boardsim: warning: {}\n", note);
  // A board file that starts from nothing and describes no PCIe function is most likely one
  // that meant to start from the built-in board.
  if (!o.board_path.empty() && config.bases.empty() && config.pcie.functions.empty())
    fmt::print(stderr,
               "boardsim: warning: {} has no base and describes no PCIe function: it starts "
               "from the empty board (base = \"default\" starts from the built-in one)\n",
               config.source);
  if (o.print_board) {
    std::cout << sim::PrintableText(board->ShowOrigins());
    return sim::kExitCompleted;
  }
  if (o.fault_sweep) return FaultSweep(o, *board, config, images, argv[0]);
  if (!o.sweeps.empty()) return Sweep(o, *board, config.name, images);
  run.images = images;
  if (!images) return RunAndReport(o, config, run);
  // gdb holds the processor for as long as the user likes: no wall-clock bound.
  if (gdb_stub) config.bounds.wall_seconds = 0;
  // The emulator library may abort or fault on images it cannot translate: in a process of its
  // own, that ends the run as a finding instead of taking the tool down.
  std::string death;
  std::optional<int> status;
  try {
    status = boardsim::RunInChildProcess(
        [&] {
          int child_status = RunAndReport(o, config, run);
          if (gdb_stub) gdb_stub->Finish(child_status);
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

}  // namespace

// Whatever the run did, a report lost on its way to standard output (a full disk, a closed pipe)
// is not a success.
int main(int argc, char **argv) {
  int status = Main(argc, argv);
  try {
    sim::FlushStandardOutput();
  } catch (const sim::OutputFileError &e) {
    return OutputLost(e.what());
  }
  return status;
}
