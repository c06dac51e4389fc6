// A boot's warnings: what went wrong without ending the boot, one kind per way a board degrades,
// on the default board with one setting changed; and what the summary and the exit status make
// of them.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/boardfile/board_document.h"
#include "sim/boot/boot.h"
#include "sim/report/run_summary.h"

namespace {

// Runs the default board once per table row with that row's settings applied, and compares the
// last boot's warnings with the row's list by kind, text and order. Each board runs with a report
// and without one, since the boot record has to carry the same warnings either way; when a report
// is built, its JSON copy and its count must agree with the record. The second test passes
// finished reports on to the summary line and the exit status, and edits one of them to show which
// outcome wins.
struct WarningCase {
  const char *name;
  // Applied in order, each pair joined as key=value. A PCI address or CMOS index used as a key
  // step is quoted inside the path, so the dot in "84:00.2" does not split it.
  std::vector<std::pair<const char *, const char *>> settings;
  // An empty list is an expectation too: the board must finish with no warning at all.
  std::vector<sim::BootRecord::Warning> warnings;  // of the last boot, in order
};

// The rows with no warnings mark the limits of the others: a BMC ready after 500 ms is quiet where
// 30000 ms gives four warnings, and a retry counter already at 3 is no give-up while the
// controllers are present.
const WarningCase kWarningCases[] = {
    {"a sound board", {}, {}},
    {"a BMC that answers late, but within the callback's patience",
     {{"bmc.ready_after_ms", "500"}},
     {}},
    {"a BMC that comes up too late",
     {{"bmc.ready_after_ms", "30000"}},
     {{"callback-error", "DeviceProgrammingCallback returned EFI_NOT_READY"},
      {"registers-unwritten",
       "private bus 0 device 0x60: registers 0x74, 0x68, 0x6D, 0x6B, 0x40 not written"},
      {"registers-unwritten",
       "private bus 0 device 0x80: registers 0x74, 0x68, 0x6B, 0x6D, 0x40 not written"},
      {"peer-silent", "the BMC answered none of the 21 requests it received"}}},
    {"LAN port 2's controller reports an ID its registers do not match",
     {{"pcie.functions.4.id", "0x15728086"}},
     {{"mac-all-ones", "LAN port 2 reported ff:ff:ff:ff:ff:ff: read from nothing"}}},
    {"an injected error and an injected warning",
     {{"faults.services.Stall.call", "1"},
      {"faults.services.Stall.status", "EFI_DEVICE_ERROR"},
      {"faults.services.LocateProtocol.call", "1"},
      {"faults.services.LocateProtocol.status", "EFI_WARN_UNKNOWN_GLYPH"}},
     {{"fault-injected", "LocateProtocol call 1 returned EFI_WARN_UNKNOWN_GLYPH (injected)"},
      {"fault-injected", "Stall call 1 failed with EFI_DEVICE_ERROR (injected)"}}},
    {"LAN port 3's VPD never completes: the address comes back as zeros",
     {{"pcie.functions.\"84:00.2\".vpd_never_completes", "true"}},
     {{"mac-all-zeros", "LAN port 3 reported 00:00:00:00:00:00: no address came back"}}},
    {"a first list shorter than the call writes",
     {{"mac_lists.first_length", "4"}},
     {{"mac-list-overrun", "the first list is 4 bytes long; the call wrote 6 bytes past its end"}}},
    {"LAN port 1's controller missing on a board that checks it: three resets, then on",
     {{"board.max_boots", "8"},
      {"tokens.4", "12"},
      {"pcie.functions.\"02:00.0\".id", "0xFFFFFFFF"}},
     {{"presence-gave-up",
       "the presence check gave up on LAN port 1 (no network controller below root port 01:01.0 "
       "of token 1) after its retry counter reached 3: the boot goes on without that "
       "controller"}}},
    {"LAN port 3's controller missing where LAN port 1's subsystem asks for it",
     {{"board.max_boots", "8"},
      {"tokens.4", "14"},
      {"pcie.functions.\"84:00.0\".id", "0xFFFFFFFF"}},
     {{"presence-gave-up",
       "the presence check gave up on LAN port 3 (no network controller below root port 83:01.0 "
       "of token 450) after its retry counter reached 3: the boot goes on without that "
       "controller"}}},
    {"the retry counter at 3 on a board whose controllers are all there: no give-up",
     {{"tokens.4", "12"}, {"cmos.bytes.\"0x58\"", "3"}},
     {}},
    {"a board without the IPMI transport: no register is expected to be written",
     {{"pei.ppi_order", "[\"stall\"]"}},
     {}},
};

TEST(BootWarnings, OneKindForEachWayABoardDegrades) {
  for (const WarningCase &c : kWarningCases) {
    SCOPED_TRACE(c.name);
    sim::BoardDocument board = sim::BoardDocument::Default();
    for (const auto &[key, value] : c.settings) board.Assign(std::string(key) + "=" + value);
    for (bool report : {true, false}) {
      sim::RunResult run = sim::RunBoard(board.Build(), {.trace = false, .report = report});
      EXPECT_EQ(run.records.back().warnings, c.warnings);
      if (!report) continue;
      const nlohmann::json &boot = run.report["boots"].back();
      // Fatal on purpose: the loop below indexes a const JSON array by the row's count, and
      // reading past its end is undefined in nlohmann::json.
      ASSERT_EQ(boot["warnings"].size(), c.warnings.size());
      for (size_t i = 0; i < c.warnings.size(); ++i) {
        EXPECT_EQ(boot["warnings"][i]["kind"], c.warnings[i].kind);
        EXPECT_EQ(boot["warnings"][i]["detail"], c.warnings[i].detail);
      }
      EXPECT_EQ(run.report["summary"]["warnings"], c.warnings.size());
    }
  }
}

// The summary line counts the last boot's warnings; --fail-on-warning turns a completed run
// with warnings into exit status 7, and leaves every other outcome alone.
TEST(BootWarnings, CountedInTheSummaryAndFailTheRunOnRequest) {
  sim::BoardDocument board = sim::BoardDocument::Default();
  // The late BMC of the table: one callback error, two sets of unwritten registers and one silent
  // peer make the 4 warnings in the line below.
  board.Assign("bmc.ready_after_ms=30000");
  nlohmann::json report = sim::RunBoard(board.Build(), {.trace = false}).report;
  // Set by hand because the summary line quotes it.
  report["driver_build"] = "release";
  EXPECT_EQ(sim::SummaryLine(report),
            "summary: 1 boot, 0 resets, last boot completed, 4 warnings, host build, release "
            "driver build\n");
  EXPECT_EQ(sim::ExitStatusOf(report), sim::kExitCompleted);
  EXPECT_EQ(sim::ExitStatusOf(report, true), sim::kExitWarnings);

  // The four warnings are still in the report, so this shows that a halt keeps its own status even
  // when warnings are asked to fail the run.
  report["summary"]["outcome"] = "halt";
  EXPECT_EQ(sim::ExitStatusOf(report, true), sim::kExitHalted);
  // The flag alone changes nothing: with no warnings the run still counts as completed.
  report = sim::RunBoard(sim::BoardDocument::Default().Build(), {.trace = false}).report;
  EXPECT_EQ(sim::ExitStatusOf(report, true), sim::kExitCompleted);
}

}  // namespace
