/*
 * Condenses the boots of a run into a summary object, an exit status and one line of text.
 * RunReportHead starts the JSON report with an empty boot list, RunSummary works on the finished
 * boots, and ExitStatusOf and SummaryLine read its result under the report's "summary" key, so it
 * must be stored there before either is called. The outcome strings tie these steps together: a
 * renamed one must change wherever it is compared.
 */
#include "sim/report/run_summary.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

namespace sim {

namespace {

using nlohmann::json;

// Entry statuses are reported as hex text; an error has the top bit set.
bool IsError(const json &status) {
  if (!status.is_string()) return false;
  // Base 16 accepts the text with or without 0x; stoull throws on text that is not hex or exceeds
  // 64 bits. 0x8000000000000003 shifted right by 63 gives 1, an error, while 0x3 gives 0.
  uint64_t value = std::stoull(status.get<std::string>(), nullptr, 16);
  return (value >> 63) != 0;
}

}  // namespace

json RunReportHead(const BoardConfig &config, bool images) {
  json head = json::object();
  head["firmware"] = images ? "images" : "host";
  head["board"] = {{"name", config.name}, {"source", config.source}};
  // Empty bases and settings leave their keys out, so readers must treat both as optional.
  if (!config.bases.empty()) head["board"]["bases"] = config.bases;
  if (!config.settings.empty()) head["board"]["settings"] = config.settings;
  head["boots"] = json::array();
  return head;
}

json RunSummary(const json &boots) {
  json entry_errors = json::array();
  for (const auto &boot : boots)
    for (const auto &[phase, module] :
         {std::pair{"pei", "BoardDetectPei"}, std::pair{"dxe", "BoardPolicyDxe"}}) {
      // A boot that lacks the phase or its status yields null here, which IsError takes as no
      // error.
      const json status = boot.value(phase, json::object()).value("entry_status", json());
      if (IsError(status))
        entry_errors.push_back({{"boot", boot["index"]}, {"module", module}, {"status", status}});
    }
  // Each boot must carry end.kind: operator[] on a const json cannot add a missing key.
  size_t resets = std::count_if(boots.begin(), boots.end(),
                                [](const json &b) { return b["end"]["kind"] == "reset"; });
  // With no boots, "none" matches no branch of the outcome below, so an empty run counts as
  // "completed".
  std::string last = boots.empty() ? "none" : boots.back()["end"]["kind"].get<std::string>();
  size_t findings = 0;
  for (const auto &boot : boots) findings += boot.value("findings", json::array()).size();
  // A boot that a model ended as a fault caught the firmware doing what would fault on hardware:
  // a finding of the host build as much as of the images, never a completed run.
  std::string outcome = findings > 0            ? "findings"
                        : last == "fault"       ? "fault"
                        : last == "halt"        ? "halt"
                        : last == "hang"        ? "hang"
                        : last == "reset"       ? "reset-loop"
                        : !entry_errors.empty() ? "entry-error"
                                                : "completed";
  size_t warnings = boots.empty() ? 0 : boots.back().value("warnings", json::array()).size();
  // stopped_at_max_boots follows the last boot's kind, not the outcome, so it stays true when
  // findings outrank the reset loop.
  return {{"boots", boots.size()}, {"resets", resets},
          {"warnings", warnings},  {"stopped_at_max_boots", last == "reset"},
          {"last_boot", last},     {"entry_errors", entry_errors},
          {"findings", findings},  {"outcome", outcome}};
}

ExitStatus ExitStatusOf(const json &report, bool fail_on_warning) {
  std::string outcome = report["summary"]["outcome"];
  if (outcome == "halt") return kExitHalted;
  if (outcome == "hang") return kExitHang;
  if (outcome == "reset-loop") return kExitResetLoop;
  if (outcome == "entry-error") return kExitEntryError;
  if (outcome == "findings" || outcome == "fault") return kExitFindings;
  // Only an outcome matched by no test above gets here, so warnings never replace a more serious
  // status: an entry error with warnings still exits 5.
  if (fail_on_warning && report["summary"].value("warnings", 0u) > 0) return kExitWarnings;
  return kExitCompleted;
}

std::string FirmwareText(const json &report, bool whole_digests) {
  if (report.value("firmware", "host") != "images")
    return fmt::format("host build, {} driver build", report.value("driver_build", "release"));
  std::string text = "images";
  // value() returns a temporary that this reference keeps alive; items() refers to it throughout
  // the loop.
  const json &digests = report.value("image_sha256", json::object());
  for (const auto &[name, digest] : digests.items())
    if (digest.is_string())
      text += whole_digests ? fmt::format(" {} SHA-256 {}", name, digest.get<std::string>())
                            : fmt::format(" {} {}", name, digest.get<std::string>().substr(0, 12));
  return text;
}

std::string SummaryLine(const json &report) {
  const json &s = report["summary"];
  size_t boots = s["boots"];
  size_t resets = s["resets"];
  std::string last;
  // Both sides lvalues, so that the last boot's report is looked at where it is, not copied.
  static const json kNoBoot = json::object();
  const json &boot_reports = report["boots"];
  const json &boot = boot_reports.empty() ? kNoBoot : boot_reports.back();
  std::string detail = boot.contains("end") ? boot["end"].value("detail", "") : "";
  std::string outcome = s["outcome"];
  // The boot's own kind is needed because the outcome of a halted boot with findings is
  // "findings", which would hide the halt.
  std::string last_kind = boot.contains("end") ? boot["end"].value("kind", "") : "";
  if (last_kind == "fault")
    last = "last boot ended by a fault (" + detail + ")";
  else if (last_kind == "hang")
    last = "last boot hung (" + detail + ")";
  else if (last_kind == "halt")
    last = "last boot halted" + (detail.empty() ? "" : " (" + detail + ")");
  else if (outcome == "reset-loop")
    last = "last boot reset, cut off at max_boots";
  else
    last = "last boot completed";
  if (s.value("findings", 0u) > 0)
    last += fmt::format(", {} finding{} of the images", s["findings"].get<unsigned>(),
                        s["findings"].get<unsigned>() == 1 ? "" : "s");
  for (const auto &e : s["entry_errors"])
    last += fmt::format(", {} entry returned {} in boot {}", e["module"].get<std::string>(),
                        e["status"].get<std::string>(), e["boot"].get<unsigned>());
  if (unsigned warnings = s.value("warnings", 0u))
    last += fmt::format(", {} warning{}", warnings, warnings == 1 ? "" : "s");
  // Only a count of 1 drops the plural: 1 and 0 give "1 boot, 0 resets".
  return fmt::format("summary: {} boot{}, {} reset{}, {}, {}\n", boots, boots == 1 ? "" : "s",
                     resets, resets == 1 ? "" : "s", last, FirmwareText(report, false));
}

}  // namespace sim
