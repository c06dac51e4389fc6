// A report compared with a stored one (boardsim --expect, boardsim diff): every difference as a
// JSON pointer with the stored and the new value. Objects are compared key by key; lists by
// content, as diff compares lines: elements both hold are no difference, one element more or
// less is one difference (only in one of them), and a PCIe function is matched by its address.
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
// ignore: more fields and elements left out of both, each a JSON pointer split into its parts,
// "*" standing for any one key or index (IgnorePattern).
std::vector<ReportDifference> CompareReports(
    const nlohmann::json &expected, const nlohmann::json &actual,
    const std::vector<std::vector<std::string>> &ignore = {});
// "/boots/*/phases/*/end_ns" as the parts CompareReports takes; nullopt for text that is no
// JSON pointer (it must start with "/"; "~0" and "~1" stand for "~" and "/").
std::optional<std::vector<std::string>> IgnorePattern(const std::string &pointer);
// The report as --update-expected stores it: without what is not compared, so that a stored
// report changes only when the board's behaviour does.
nlohmann::json WithoutNotCompared(nlohmann::json report);
// What the two sides are called in the text of a difference.
struct DifferenceNames {
  std::string expected = "the stored report";
  std::string actual = "the new report";
};
// "/boots/0/tokens/4: expected 12, got 7", "/boots/0/token_writes/5: only in the stored report:
// {...}"; long values are shortened.
std::string DifferenceText(const ReportDifference &difference, const DifferenceNames &names = {});

}  // namespace sim
