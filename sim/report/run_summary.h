// How a run of the board ended, in one place: the summary of the report, its one-line form at
// the end of the text report, and the exit status of boardsim.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

#include "sim/boardfile/board_config.h"

namespace sim {

// Exit statuses of boardsim.
enum ExitStatus : int {
  kExitCompleted = 0,      // the last boot completed; resets before it are part of the run
  kExitReportDiffers = 1,  // --expect: the report differs from the stored one
  kExitBadInput = 2,       // a usage error, or a board or file that cannot be used
  kExitHalted = 3,         // the last boot halted
  kExitResetLoop = 4,      // the board was still resetting when max_boots cut it off
  kExitEntryError = 5,     // a module's entry returned an error status
  kExitFindings = 6,       // the real images ran into findings (a fault ends its boot)
  kExitWarnings = 7,       // --fail-on-warning: the last boot completed with warnings
  kExitOutputLost = 8,     // a report, log, trace or stored report could not be written
  kExitHang = 9,           // the last boot ran past a bound of the board's [bounds]
  kExitKilledByGdb = 10,   // --gdb: gdb killed the boot (kill); no report
};

// The report of a run before its boots: which firmware ran ("host" or "images") and the board
// (name, source, bases, settings), with an empty list of boots.
nlohmann::json RunReportHead(const BoardConfig &config, bool images);

// The summary of a run from its boots: counts (the warnings are the last boot's), how the last
// boot ended, entries that returned
// an error, findings of the images, and the outcome ("completed", "halt", "hang", "reset-loop",
// "entry-error" or "findings"; findings outrank the others, a halt, a hang or a reset loop an
// entry error).
nlohmann::json RunSummary(const nlohmann::json &boots);
// With fail_on_warning, a run whose last boot has warnings and would otherwise exit 0 gives
// kExitWarnings.
ExitStatus ExitStatusOf(const nlohmann::json &report, bool fail_on_warning = false);
// What ran the firmware: "host build, release driver build", or "images BoardDetectPei.efi
// 710802f800aa BoardPolicyDxe.efi eaccf48fbc54" with the first 12 digits of each image's
// SHA-256 ("images BoardDetectPei.efi SHA-256 <all 64> ..." whole), from the report's
// "firmware", "driver_build" and "image_sha256".
std::string FirmwareText(const nlohmann::json &report, bool whole_digests);
// "summary: 4 boots, 3 resets, last boot completed, host build, release driver build"; the last
// boot's warnings are counted when there are any ("..., last boot completed, 2 warnings, ...").
std::string SummaryLine(const nlohmann::json &report);

}  // namespace sim
