// boardsim: boots a virtual board through BoardDetectPei and BoardPolicyDxe and reports what
// happened.
#include <fmt/format.h>

#include <CLI/CLI.hpp>
#include <cstdio>
#include <fstream>
#include <iostream>

#include "sim/boardfile/board_document.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"
#include "sim/report/report_text.h"
#include "sweep.h"
#include "trace_file.h"

#ifndef BOARDSIM_DRIVER_BUILD
#define BOARDSIM_DRIVER_BUILD "release"
#endif

int main(int argc, char **argv) {
  CLI::App app{"boardsim: boots the board-support firmware on a virtual board"};
  std::string board_path;
  bool json = false;
  bool smbios_hex = false;
  std::string serial_log;
  std::string trace_path;
  std::string sweep;
  std::vector<std::string> settings;
  app.add_option("--board", board_path,
                 "board description file (TOML); default: the built-in board");
  app.add_option(
         "--set", settings,
         "KEY=VALUE: set a key of the board, as tokens.1=0 or i2c.input_a=[0x0A]; repeatable, "
         "applied in order after the board file")
      ->expected(1)
      ->take_all();
  app.add_flag("--json", json, "print the report as JSON");
  app.add_flag("--smbios-hex", smbios_hex,
               "also dump the SMBIOS structures in hex (the JSON always has them)");
  app.add_option("--serial-log", serial_log, "write the serial console of every boot to this file");
  app.add_option("--trace", trace_path, "write a Chrome/Perfetto trace of every boot to this file");
  app.add_option("--sweep", sweep,
                 "boot once for every value of board input byte a or b and summarise")
      ->check(CLI::IsMember({"a", "b"}));
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError &e) {
    // --help prints and succeeds; every usage error is exit status 2, whatever CLI11 numbers it.
    return app.exit(e) == 0 ? 0 : 2;
  }

  sim::BoardConfig config;
  try {
    sim::BoardDocument board =
        board_path.empty() ? sim::BoardDocument::Default() : sim::BoardDocument::Load(board_path);
    for (const auto &setting : settings) board.Assign(setting);
    config = board.Build();
  } catch (const sim::BoardFileError &e) {
    fmt::print(stderr, "boardsim: {}\n", e.what());
    return 2;
  }
  if (!sweep.empty()) {
    nlohmann::json summary = boardsim::SweepBoardInput(config, sweep, !json);
    if (json)
      std::cout << summary.dump(2) << "\n";
    else
      std::cout << boardsim::RenderSweep(summary);
    return 0;
  }
  sim::RunResult result;
  try {
    result = sim::RunBoard(config);
  } catch (const std::exception &e) {
    // The board file's checks keep the virtual board within its means; should one still be
    // exceeded, say so instead of ending in an uncaught exception.
    fmt::print(stderr, "boardsim: {}: the board cannot be run: {}\n", config.source, e.what());
    return 2;
  }
  if (!trace_path.empty()) {
    std::ofstream trace(trace_path);
    trace << boardsim::ChromeTrace(result).dump();
    if (!trace) {
      fmt::print(stderr, "boardsim: {}: cannot be written\n", trace_path);
      return 2;
    }
  }
  result.report["driver_build"] = BOARDSIM_DRIVER_BUILD;
  if (!serial_log.empty()) {
    std::ofstream log(serial_log, std::ios::binary);
    for (const auto &boot : result.report["boots"])
      if (boot.contains("debug") && boot["debug"].contains("serial_console"))
        log << boot["debug"]["serial_console"].get<std::string>();
    if (!log) {
      fmt::print(stderr, "boardsim: {}: cannot be written\n", serial_log);
      return 2;
    }
  }
  if (json)
    std::cout << result.report.dump(2) << "\n";
  else
    std::cout << sim::RenderReport(result.report);
  if (smbios_hex && !json) std::cout << sim::RenderSmbiosHex(result.report);
  return 0;
}
