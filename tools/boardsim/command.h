// boardsim's jobs, one command each (boot, sweep, merge, fault-sweep, diff, describe,
// print-board), as git's builtins are: each command adds its own options to its part of the
// command line and runs once the line is read; main.cpp reads the line and dispatches. What
// several commands share is here: the board to boot (--board, --set), the images, and the way
// every error is said.
#pragma once

#include <CLI/CLI.hpp>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "sim/boardfile/board_document.h"
#include "sim/boot/boot.h"
#include "tools/boardsim/host_coverage.h"
#include "tools/boardsim/workers.h"

namespace boardsim {

// One job of the tool. define adds the command's options to its own part of the command line and
// returns what runs the job, once the whole line has been read; it returns the exit status.
struct Command {
  const char *name;
  const char *summary;
  std::function<int()> (*define)(CLI::App &command);
};
// Every command, the one a bare `boardsim` runs (boot) first.
std::span<const Command> Commands();

// The program's name as it was started, for the command lines a report says reproduce a run.
extern std::string g_program_name;
// The command line as it was given, argv[0] included: what boardsim hands to boardsim-images.
extern std::vector<std::string> g_arguments;

// "boardsim: <message>" on standard error; returns exit status 2.
int Fail(const std::string &message);
// An output that could not be written: the run ends with its own status, whatever it did.
int OutputLost(const std::string &message);

// "-" names standard output (or, for --board, standard input).
inline constexpr const char *kStandardStream = "-";

// The board a command boots: --board FILE (the built-in one without it, - for standard input)
// and --set KEY=VALUE, in order.
struct BoardOptions {
  std::string path;
  std::vector<std::string> settings;

  void Add(CLI::App &app);
  // The board as resolved; notes of the board file are printed as warnings. Throws
  // sim::BoardFileError.
  sim::BoardDocument Load() const;
  // The board built, with every check: the built-in board, when neither a file nor a setting
  // changes it, as the build read it. Throws sim::BoardFileError.
  sim::BoardConfig Build() const;
  // The --set lines and --board of this board, as they are to be given again.
  std::string CommandLine() const;
};

// What the images' part of the tool keeps for a run (image_support.h): coverage counts, the
// images as coverage maps them, the gdb stub.
struct ImageSession;

// What ran the firmware: the images as they were read, or the host build.
struct LoadedImages {
  sim::ImageRunnerFactory factory = {};  // empty for the host build
  // "host", or each image file's SHA-256 by its name ({"BoardDetectPei.efi": "1f3a..."}), of the
  // bytes the boots run.
  nlohmann::json firmware = "host";
  std::shared_ptr<ImageSession> session = {};
};

// --gdb: the stub to start before the boot, for one module or both.
struct GdbRequest {
  int port = -1;               // -1: no gdb
  std::string module = "pei";  // "pei", "dxe" or "both"
  std::string script;          // --gdb-script, "" for none
};

// --images DIR: the real images of `make images` instead of the host build.
struct ImageOptions {
  std::string folder;
  void Add(CLI::App &app);
  bool Given() const { return !folder.empty(); }
  // The images, or the host build; with coverage, the images' line tables too, and every boot
  // counts what it ran; under gdb if asked. Throws std::runtime_error with the message of an
  // image or a line table that cannot be read (and how to make one), GdbSetUpError.
  LoadedImages Load(bool coverage = false, const GdbRequest &gdb = {}) const;
};

// --coverage FILE: the lcov tracefile of the module code the run executed.
struct CoverageOption {
  std::string path;
  void Add(CLI::App &app);
  bool Given() const { return !path.empty(); }
  // Refuses what cannot give coverage (the host build outside the coverage build); the message,
  // or "" when the run may go on.
  std::string Refusal(const ImageOptions &images) const;
};

// What counts the module code a run executes: the images' processors with --images, else the
// counters of the instrumented host build; nothing without --coverage.
class CoverageRun {
 public:
  // images must outlive the run. Throws std::runtime_error when the host build cannot count.
  CoverageRun(const CoverageOption &option, const LoadedImages &images);
  ~CoverageRun();
  // How worker processes hand their counts over; nullptr without coverage.
  const WorkerCounts *Counts() const;
  // Writes the tracefile; throws sim::OutputFileError, or std::runtime_error when the counts
  // cannot be turned into one.
  void Write();

 private:
  std::string path_;
  const LoadedImages &images_;
  std::optional<WorkerCounts> image_counts_;
  std::unique_ptr<HostCoverage> host_;
};

// The exit statuses of a run, and the kinds of warnings a boot lists, for --help.
extern const char *const kExitStatusHelp;
std::string WarningKindsHelp();
// A row of such a list, "\n  NAME  MEANING" with the name padded to width, as fmt's "{:<N}" pads
// ASCII: every run defines its command's help, so the lists are put together by hand.
void AppendHelpRow(std::string &text, std::string_view name, size_t width,
                   std::string_view meaning);

// What every report of the tool carries beside the run's own: the driver build, the report's
// format version, the tool's version and, where the images ran, their SHA-256 ("image_sha256").
void AddReportHead(nlohmann::json &report, const LoadedImages &images);

// A board file that starts from nothing and describes no PCIe function most likely meant to
// start from the built-in board: says so on standard error.
void WarnOfAnEmptyBoard(const BoardOptions &board, const sim::BoardConfig &config);

}  // namespace boardsim
