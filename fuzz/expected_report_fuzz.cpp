// A stored report as `--expect` reads it: any text. The reader refuses it with the file's name
// (not JSON, nested deeper than a report ever is), or accepts it; an accepted report is compared
// with a real report of the default board and with itself, and stored as --update-expected
// would store it. Nothing walks it by recursion deeper than the reader allows.
//
// Must hold: a report compared with itself differs nowhere; every difference is a JSON pointer
// into one of the two ("/" when the documents differ as a whole); what was read is written back
// as the same JSON.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <string>

#include "sim/boot/boot.h"
#include "sim/io/json_file.h"
#include "sim/report/report_diff.h"

namespace {

// The default board's report without its largest sections (the PCIe fabric, the BMC log), which
// would make every comparison copy and print them.
const nlohmann::json &DefaultBoardReport() {
  static const nlohmann::json report = [] {
    nlohmann::json r = sim::RunBoard(sim::BoardConfig{}, {.trace = false}).report;
    r["driver_build"] = "release";
    for (auto &boot : r["boots"])
      for (const char *section : {"pcie", "bmc_i2c", "token_writes"}) boot.erase(section);
    return r;
  }();
  return report;
}

// The report names a difference of the whole document "/" (a pointer would write "").
bool PointsIntoEither(const std::string &path, const nlohmann::json &a, const nlohmann::json &b) {
  if (path == "/") return a.type() != b.type() || a != b;
  try {
    nlohmann::json::json_pointer pointer(path);
    return a.contains(pointer) || b.contains(pointer);
  } catch (const nlohmann::json::exception &) {
    return false;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  nlohmann::json stored;
  try {
    stored = sim::ParseJsonText(text, "fuzzed.json", "a stored report");
  } catch (const sim::InputFileError &) {
    return 0;
  }
  if (!sim::CompareReports(stored, stored).empty()) std::abort();
  const nlohmann::json &report = DefaultBoardReport();
  for (const auto &difference : sim::CompareReports(stored, report)) {
    if (!PointsIntoEither(difference.path, stored, report)) std::abort();
    sim::DifferenceText(difference);
  }
  nlohmann::json kept = sim::WithoutNotCompared(stored);
  if (nlohmann::json::parse(sim::JsonText(stored)) != stored) std::abort();
  sim::JsonText(kept, 2);
  return 0;
}
