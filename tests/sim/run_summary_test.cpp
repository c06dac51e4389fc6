// How a run ended: the summary, its line at the end of the text report, and the exit status.
#include "sim/report/run_summary.h"

#include <gtest/gtest.h>

#include "sim/report/report_diff.h"

namespace {

using nlohmann::json;

// Builds only the report fields these tests need. A null dxe leaves the whole "dxe" object out, as
// for a boot that never got that far, which differs from a DXE entry that returned success.
json Boot(unsigned index, const char *end, const char *pei = "0x0", const char *dxe = "0x0") {
  json boot = {
      {"index", index}, {"end", {{"kind", end}, {"detail", ""}}}, {"pei", {{"entry_status", pei}}}};
  if (dxe) boot["dxe"] = {{"entry_status", dxe}};
  return boot;
}

// A boot of the real images with one finding; a boot that ended on it says so.
json Faulted(json boot) {
  // The boot came in by value, so the caller's json is untouched.
  boot["findings"] = json::array({{{"kind", "stack overflow"},
                                   {"where", "BoardPolicyDxe+0x10"},
                                   {"detail", ""},
                                   {"phase", "dxe"}}});
  // A boot that ended some other way keeps its empty detail. That lets a row pair a finding with a
  // reset and show that the finding decides the outcome without being the cause of the end.
  if (boot["end"]["kind"] == "fault") boot["end"]["detail"] = "stack overflow";
  return boot;
}

// What the tool adds to the report of a run of the images: which ran, and their SHA-256.
json ImagesRan() {
  return {
      {"firmware", "images"},
      {"image_sha256",
       {{"BoardDetectPei.efi", "710802f800aaaf04b35680e02f09cca5e72778a15ea71617e42e4baf005680a4"},
        {"BoardPolicyDxe.efi",
         "eaccf48fbc54d9f2d1cfa9712cdc2082184a66f36a1cadf8f3cab2c644051e27"}}}};
}

// The head of the text report names the firmware with the images' whole digests; the summary line
// with their first 12 digits; the host build by its driver build.
TEST(RunSummary, FirmwareThatRan) {
  json host = {{"firmware", "host"}, {"driver_build", "debug"}};
  EXPECT_EQ(sim::FirmwareText(host, true), "host build, debug driver build");
  EXPECT_EQ(sim::FirmwareText(ImagesRan(), true),
            "images BoardDetectPei.efi SHA-256 "
            "710802f800aaaf04b35680e02f09cca5e72778a15ea71617e42e4baf005680a4 BoardPolicyDxe.efi "
            "SHA-256 eaccf48fbc54d9f2d1cfa9712cdc2082184a66f36a1cadf8f3cab2c644051e27");
  // A report of the images written without their digests (the library alone) says only that.
  EXPECT_EQ(sim::FirmwareText({{"firmware", "images"}}, false), "images");
}

TEST(RunSummary, OutcomeExitStatusAndSummaryLine) {
  const char *kError = "0x8000000000000003";
  struct Row {
    const char *name;
    json boots;
    const char *outcome;
    sim::ExitStatus status;
    const char *line;
  };
  const Row rows[] = {
      {"completed", json::array({Boot(0, "completed")}), "completed", sim::kExitCompleted,
       "summary: 1 boot, 0 resets, last boot completed, host build, release driver build\n"},
      {"resets, then completed",
       json::array({Boot(0, "reset"), Boot(1, "reset"), Boot(2, "completed")}), "completed",
       sim::kExitCompleted,
       "summary: 3 boots, 2 resets, last boot completed, host build, release driver build\n"},
      {"halt", json::array({Boot(0, "halt", "0x0", nullptr)}), "halt", sim::kExitHalted,
       "summary: 1 boot, 0 resets, last boot halted, host build, release driver build\n"},
      {"reset loop", json::array({Boot(0, "reset"), Boot(1, "reset")}), "reset-loop",
       sim::kExitResetLoop,
       "summary: 2 boots, 2 resets, last boot reset, cut off at max_boots, host build, release "
       "driver build\n"},
      {"entry error", json::array({Boot(0, "completed", "0x0", kError)}), "entry-error",
       sim::kExitEntryError,
       "summary: 1 boot, 0 resets, last boot completed, BoardPolicyDxe entry returned "
       "0x8000000000000003 "
       "in boot 0, host build, release driver build\n"},
      {"a warning is no error", json::array({Boot(0, "completed", "0x1")}), "completed",
       sim::kExitCompleted, nullptr},
      {"a halt outranks an entry error", json::array({Boot(0, "halt", kError, nullptr)}), "halt",
       sim::kExitHalted, nullptr},
      {"a fault of the images", json::array({Faulted(Boot(0, "fault", "0x0", nullptr))}),
       "findings", sim::kExitFindings,
       "summary: 1 boot, 0 resets, last boot ended by a fault (stack overflow), 1 finding of "
       "the images, images BoardDetectPei.efi 710802f800aa BoardPolicyDxe.efi eaccf48fbc54\n"},
      {"findings outrank a completed boot",
       json::array({Faulted(Boot(0, "reset")), Boot(1, "completed")}), "findings",
       sim::kExitFindings, nullptr},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    json report = {{"boots", row.boots}, {"driver_build", "release"}};
    if (row.boots.back().contains("findings")) report.update(ImagesRan());
    report["summary"] = sim::RunSummary(row.boots);
    EXPECT_EQ(report["summary"]["outcome"], row.outcome);
    EXPECT_EQ(report["summary"]["boots"], row.boots.size());
    EXPECT_EQ(sim::ExitStatusOf(report), row.status);
    if (row.line) {
      EXPECT_EQ(sim::SummaryLine(report), row.line);
    }
  }
}

// Lists are matched by content: one element missing is one difference, however many follow it; a
// changed element between two shared ones is compared field by field; --ignore patterns leave
// fields out of both, "*" standing for any index or key.
TEST(ReportDiff, ListsMatchByContentAndIgnoredFieldsGo) {
  struct Row {
    const char *name;
    json expected, actual;
    std::vector<std::string> ignore;
    std::vector<std::string> lines;
  };
  json writes = json::parse(R"({"w": [{"t": 1}, {"t": 2}, {"t": 3}, {"t": 4}]})");
  const Row rows[] = {
      {"one missing",
       writes,
       json::parse(R"({"w": [{"t": 1}, {"t": 3}, {"t": 4}]})"),
       {},
       {"/w/1: only in the stored report: {\"t\":2}"}},
      {"one more",
       writes,
       json::parse(R"({"w": [{"t": 1}, {"t": 2}, {"t": 9}, {"t": 3}, {"t": 4}]})"),
       {},
       {"/w/2: only in the new report: {\"t\":9}"}},
      {"one changed",
       writes,
       json::parse(R"({"w": [{"t": 1}, {"t": 5}, {"t": 3}, {"t": 4}]})"),
       {},
       {"/w/1/t: expected 2, got 5"}},
      {"phase ends ignored, nothing else",
       json::parse(
           R"({"boots": [{"phases": [{"end_ns": 1, "name": "a"}, {"end_ns": 2, "name": "b"}]}]})"),
       json::parse(
           R"({"boots": [{"phases": [{"end_ns": 7, "name": "a"}, {"end_ns": 8, "name": "c"}]}]})"),
       {"/boots/*/phases/*/end_ns"},
       {"/boots/0/phases/1/name: expected \"b\", got \"c\""}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    std::vector<std::vector<std::string>> ignore;
    for (const auto &pointer : row.ignore) ignore.push_back(*sim::IgnorePattern(pointer));
    std::vector<std::string> lines;
    for (const auto &d : sim::CompareReports(row.expected, row.actual, ignore))
      lines.push_back(sim::DifferenceText(d));
    EXPECT_EQ(lines, row.lines);
  }
  EXPECT_EQ(sim::IgnorePattern("/a~1b/*/c~0"), (std::vector<std::string>{"a/b", "*", "c~"}));
  EXPECT_FALSE(sim::IgnorePattern("boots/0"));
  EXPECT_FALSE(sim::IgnorePattern("/a~2"));
}

// Where the board file was read from and what ran the firmware (host or images) are not compared.
TEST(ReportDiff, EveryDifferenceAsAPointerWithBothValues) {
  json expected = json::parse(R"({"board": {"name": "b", "source": "here.toml"},
      "boots": [{"tokens": {"4": 12, "446": 0}}, {"end": "completed"}], "summary": {"boots": 2}})");
  json actual = json::parse(R"({"board": {"name": "b", "source": "../elsewhere.toml"},
      "boots": [{"tokens": {"4": 7, "447": 3}}], "summary": {"boots": 1}, "driver_build": "release",
      "firmware": "images"})");
  std::vector<std::string> lines;
  for (const auto &d : sim::CompareReports(expected, actual))
    lines.push_back(sim::DifferenceText(d));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "/boots/0/tokens/4: expected 12, got 7",
                       "/boots/0/tokens/446: only in the stored report: 0",
                       "/boots/0/tokens/447: only in the new report: 3",
                       "/boots/1: only in the stored report: {\"end\":\"completed\"}",
                       "/driver_build: only in the new report: \"release\"",
                       "/summary/boots: expected 2, got 1",
                   }));
  EXPECT_TRUE(sim::CompareReports(expected, expected).empty());

  // Stack addresses of debug messages follow the build of the tool, not the board.
  json traps = json::parse(
      R"({"boots": [{"debug": {"hdt": {"traps": [{"address": "0x400FECA0", "count": 5}]}}}]})");
  json moved = traps;
  moved["boots"][0]["debug"]["hdt"]["traps"][0]["address"] = "0x400FF7F0";
  EXPECT_TRUE(sim::CompareReports(traps, moved).empty());
  moved["boots"][0]["debug"]["hdt"]["traps"][0]["count"] = 6;
  EXPECT_EQ(sim::CompareReports(traps, moved).size(), 1u);

  // PCIe functions are matched by their address: one function more shifts no other.
  json two = json::parse(R"({"boots": [{"pcie": {"functions": [
      {"address": "00:00.0", "device_id": "1480"}, {"address": "43:00.1", "device_id": "16d8"}]}}]})");
  json three = two;
  auto &functions = three["boots"][0]["pcie"]["functions"];
  functions.insert(functions.begin() + 1, json{{"address", "41:00.0"}, {"device_id", "1483"}});
  functions[2]["device_id"] = "1572";
  lines.clear();
  for (const auto &d : sim::CompareReports(two, three)) lines.push_back(sim::DifferenceText(d));
  EXPECT_EQ(lines, (std::vector<std::string>{
                       "/boots/0/pcie/functions/2/device_id: expected \"16d8\", got \"1572\"",
                       "/boots/0/pcie/functions/1: only in the new report: "
                       "{\"address\":\"41:00.0\",\"device_id\":\"1483\"}",
                   }));
  // The tool's version says what wrote the report, not what the board did.
  EXPECT_TRUE(
      sim::CompareReports(json{{"boardsim_version", "0.1.0"}}, json{{"boardsim_version", "0.2.0"}})
          .empty());

  // A stored report keeps only what is compared, so rebuilding the tool does not rewrite it.
  json stored = sim::WithoutNotCompared(json::parse(
      R"({"firmware": "host", "board": {"name": "default", "source": "/tmp/b.toml"},
          "boots": [{"debug": {"hdt": {"traps": [{"address": "0x400FECA0", "count": 5}]}}}]})"));
  EXPECT_EQ(stored, json::parse(R"({"board": {"name": "default"},
      "boots": [{"debug": {"hdt": {"traps": [{"count": 5}]}}}]})"));
}

}  // namespace
