/*
 * Turns boardsim's shared command-line options into the things a run needs: a board, the firmware
 * images and a coverage recorder, plus help text, the report's head fields and error exits. The
 * option structs first register themselves with the parser through Add; once it has filled them,
 * Load or Build turns them into values. Coverage follows the images: LoadedImages decides whether
 * CoverageRun records the host modules or the emulated ones, so images are loaded first, and Write
 * comes after the boots have run.
 */
#include "tools/boardsim/command.h"

#include <fmt/format.h>

#include <filesystem>
#include <iostream>

#include "sim/boardfile/board_file.h"
#include "sim/io/output_file.h"
#include "sim/report/boot_warnings.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/fingerprint.h"
#include "tools/boardsim/image_support.h"
#include "tools/boardsim/version.h"
#include "tools/built_in_board/built_in_board.h"

namespace boardsim {

std::string g_program_name = "boardsim";
std::vector<std::string> g_arguments;

namespace {
// Raised when a field of the report changes meaning or goes.
constexpr unsigned kReportFormatVersion = 1;
}  // namespace

// Written by hand, unlike the warning kinds, which WarningKindsHelp lists from their own table: a
// new or changed exit status has to be edited here too.
const char *const kExitStatusHelp = R"(Exit status:
  0  the last boot completed (resets before it are part of the run)
  1  --expect: the report differs from the stored one; diff: the reports differ
  2  a usage error, or a board file, --set value or file that cannot be used
  3  the last boot halted
  4  the board was still resetting when max_boots cut it off
  5  a module's entry returned an error status
  6  the firmware ran into a fault (a model caught it at what would fault on hardware), or with
     --images the real images ran into findings (a fault or a hang ends its boot; "findings" in
     the report), or the emulator gave up on them
  7  --fail-on-warning: the last boot completed with warnings ("warnings" in its report)
  8  a report, log, trace or stored report could not be written (the message names it), whatever
     the run did
  9  the last boot ran past a bound of [bounds] (virtual time, steps, wall-clock time) and was
     ended as a hang
  10 --gdb: gdb killed the boot (kill); no report is written
  128+N  the run was ended by signal N (130: Ctrl-C, 143: SIGTERM), its worker processes with
     it; nothing is written
With --expect the status says whether the report matches (0, 1 or 2); how the boots ended is part
of the report. A fault sweep exits 1 when any run crashed, hung, drew a sanitizer report or had an
entry return something other than its fixed result, else 0 (2 for bad input). A sweep or merge
exits 0 once every board is booted and summarised, 2 for bad input or a board that cannot be run
(the message names its values); how each board ended is part of the summary.)";

// Starts with the line break, so rows can follow a heading that has none, and the finished text
// ends without one.
void AppendHelpRow(std::string &text, std::string_view name, size_t width,
                   std::string_view meaning) {
  text += "\n  ";
  text += name;
  // The sizes are unsigned, so a name longer than width must not be subtracted: it would wrap to a
  // huge count. With width 20 a 15-character name gets 5 spaces and then the separating one; a
  // 25-character name gets just the separator and pushes its meaning right.
  text.append(name.size() < width ? width - name.size() : 0, ' ');
  text += ' ';
  text += meaning;
}

std::string WarningKindsHelp() {
  std::string text = "Warnings (--fail-on-warning):";
  for (const sim::WarningKind &kind : sim::WarningKinds())
    AppendHelpRow(text, kind.name, 20, kind.meaning);
  return text;
}

void CoverageOption::Add(CLI::App &app) {
  app.add_option("--coverage", path,
                 "FILE: write the lcov tracefile of the module code the run executed (with "
                 "--images: the instructions the processors ran, by source line through the debug "
                 "twins; genhtml makes HTML of it)");
}

// Returns an empty string when the run may go ahead, otherwise the message to show. The
// CoverageRun constructor does not ask this itself.
std::string CoverageOption::Refusal(const ImageOptions &images) const {
  if (!Given() || images.Given() || HostCoverageBuilt()) return "";
  return "--coverage: this build of the host modules counts no lines; add --images "
         "build/release/firmware (make images builds them), or use the build make coverage makes "
         "(build/coverage/tools/boardsim/boardsim)";
}

// Sets up one recorder, image_counts_ or host_, or neither when coverage was not asked for; Counts
// and Write tell the cases apart by which is set.
CoverageRun::CoverageRun(const CoverageOption &option, const LoadedImages &images)
    : path_(option.path), images_(images) {
  if (!option.Given()) return;
  if (images.factory) {
    image_counts_ = ImageCoverageCounts(images);
  } else {
    host_ = std::make_unique<HostCoverage>();
  }
}

// Defined here, where HostCoverage is a complete type, as destroying host_ needs.
CoverageRun::~CoverageRun() = default;

// Null when no coverage was asked for. The image counts live in this object, so the pointer must
// not outlive it.
const WorkerCounts *CoverageRun::Counts() const {
  if (image_counts_) return &*image_counts_;
  return host_ ? &host_->Counts() : nullptr;
}

void CoverageRun::Write() {
  if (path_.empty()) return;
  if (host_) return host_->Write(path_);
  // Without host_ a given path means the images ran, as the constructor set up one or the other.
  sim::WriteOutputFile(path_, ImageCoverageTracefile(images_));
}

void AddReportHead(nlohmann::json &report, const LoadedImages &images) {
  report["driver_build"] = kDriverBuild;
  if (images.factory) report["image_sha256"] = images.firmware;
  // What reads the report can tell its shape (raised when a field changes meaning or goes) and
  // the tool that wrote it.
  report["format_version"] = kReportFormatVersion;
  // Comparing reports leaves this field out, so a new tool version alone makes no stored report
  // differ.
  report["boardsim_version"] = kVersion;
}

void WarnOfAnEmptyBoard(const BoardOptions &board, const sim::BoardConfig &config) {
  // Without --board the built-in board is meant, so there is nothing to warn of; a file that names
  // a base or describes a PCIe function passes too.
  if (!board.path.empty() && config.bases.empty() && config.pcie.functions.empty())
    fmt::print(stderr,
               "boardsim: warning: {} has no base and describes no PCIe function: it starts "
               "from the empty board (base = \"default\" starts from the built-in one, base = "
               "\"empty\" says it is meant)\n",
               config.source);
}

int Fail(const std::string &message) {
  fmt::print(stderr, "boardsim: {}\n", message);
  return sim::kExitBadInput;
}

int OutputLost(const std::string &message) {
  fmt::print(stderr, "boardsim: {}\n", message);
  return sim::kExitOutputLost;
}

void BoardOptions::Add(CLI::App &app) {
  app.add_option("--board", path,
                 "board description file (TOML), - for standard input; default: the built-in "
                 "board");
  // One value per --set keeps the option from swallowing the arguments after it, and take_all
  // keeps the values of repeated ones.
  app.add_option("--set", settings,
                 "KEY=VALUE: set a key of the board, as tokens.1=0 or i2c.input_a=[0x0A]; "
                 "repeatable, applied in order after the board file")
      ->expected(1)
      ->take_all();
}

namespace {

constexpr const char *kStandardInputName = "<standard input>";

// The board file on standard input (--board -), read whole within the board files' limit; a
// base it names is taken relative to the working folder.
sim::BoardDocument BoardFromStandardInput() {
  std::string text;
  char buffer[4096];
  // The last, short read fails yet still delivers bytes, hence the gcount test. For 5000 bytes the
  // first read gives 4096, the second fails with 904, and the third gives 0 and ends the loop.
  while (std::cin.read(buffer, sizeof buffer) || std::cin.gcount() > 0) {
    text.append(buffer, static_cast<size_t>(std::cin.gcount()));
    // Checked per chunk, so endless input stops at most one buffer past the limit; input of
    // exactly the limit is accepted.
    if (text.size() > sim::kMaxBoardFileBytes)
      throw sim::BoardFileError(kStandardInputName, 0, "",
                                fmt::format("is larger than {} bytes", sim::kMaxBoardFileBytes));
  }
  // End of input and a read error both end the loop; testing for the error first keeps a failed
  // read from being reported as empty or parsed as a cut-off board.
  if (std::cin.bad()) throw sim::BoardFileError(kStandardInputName, 0, "", "cannot be read");
  if (text.empty()) throw sim::BoardFileError(kStandardInputName, 0, "", "is empty");
  return sim::BoardDocument::Parse(text, kStandardInputName);
}

}  // namespace

sim::BoardDocument BoardOptions::Load() const {
  sim::BoardDocument board = path.empty()              ? sim::BoardDocument::Default()
                             : path == kStandardStream ? BoardFromStandardInput()
                                                       : sim::BoardDocument::Load(path);
  for (const auto &setting : settings) board.Assign(setting);
  for (const auto &note : board.Notes()) fmt::print(stderr, "boardsim: warning: {}\n", note);
  return board;
}

sim::BoardConfig BoardOptions::Build() const {
  // With neither option the board needs no document, so Load and its warnings are skipped. With
  // --set alone, Load starts from the default document.
  if (path.empty() && settings.empty()) return BuiltInBoard();
  return Load().Build();
}

std::string BoardOptions::CommandLine() const {
  std::string line;
  if (!path.empty()) line += " --board " + path;
  for (const auto &setting : settings) line += " --set '" + setting + "'";
  return line;
}

void ImageOptions::Add(CLI::App &app) {
  app.add_option(
      "--images", folder,
      "boot the firmware images `make images` built into this folder (BoardDetectPei.efi, "
      "BoardPolicyDxe.efi and their maps) on emulated processors instead of the host build");
}

LoadedImages ImageOptions::Load(bool coverage, const GdbRequest &gdb) const {
  // An empty LoadedImages stands for the host build: CoverageRun and AddReportHead test its
  // factory.
  if (folder.empty()) return {};
  return LoadImages(folder, coverage, gdb);
}

}  // namespace boardsim
