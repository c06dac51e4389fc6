// A report compared with a stored one (boardsim --expect): every difference as a JSON pointer
// with the stored and the new value.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct ReportDifference {
  std::string path;                        // JSON pointer: "/boots/0/tokens/4"
  std::optional<nlohmann::json> expected;  // absent: only the new report has it
  std::optional<nlohmann::json> actual;    // absent: only the stored report has it
};

// Not compared: where the board file was read from (/board/source), so that the same board run
// from another directory gives the same report; the addresses of message buffers on the
// firmware stack (/boots/N/debug/hdt/traps/N/address), which follow the compiler's frame layout
// and so differ between builds of the tool; and what ran the firmware (/firmware: "host" or
// "images"), as the real images give the host build's report.
std::vector<ReportDifference> CompareReports(const nlohmann::json &expected,
                                             const nlohmann::json &actual);
// The report as --update-expected stores it: without what is not compared, so that a stored
// report changes only when the board's behaviour does.
nlohmann::json WithoutNotCompared(nlohmann::json report);
// "/boots/0/tokens/4: expected 12, got 7"; long values are shortened.
std::string DifferenceText(const ReportDifference &difference);

}  // namespace sim
