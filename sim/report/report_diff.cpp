#include "sim/report/report_diff.h"

#include <fmt/format.h>

#include <set>

#include "sim/io/json_file.h"

namespace sim {

namespace {

using nlohmann::json;

// JSON pointer escapes: "~" as "~0", "/" as "~1".
std::string PointerPart(const std::string &key) {
  std::string out;
  for (char c : key) out += c == '~' ? "~0" : c == '/' ? "~1" : std::string(1, c);
  return out;
}

// Values that depend on how the tool was compiled or run rather than on the board: the address
// of a message buffer on the firmware stack follows the compiler's frame layout, and the real
// images give the host build's report (what ran is in /firmware). "*" stands for one part of the
// path.
const std::vector<std::vector<std::string>> &NotCompared() {
  static const std::vector<std::vector<std::string>> paths = {
      {"board", "source"},
      {"firmware"},
      {"boots", "*", "debug", "hdt", "traps", "*", "address"},
  };
  return paths;
}

bool IsNotCompared(const std::vector<std::string> &parts) {
  for (const auto &pattern : NotCompared()) {
    if (pattern.size() != parts.size()) continue;
    bool match = true;
    for (size_t i = 0; i < parts.size() && match; ++i)
      match = pattern[i] == "*" || pattern[i] == parts[i];
    if (match) return true;
  }
  return false;
}

void DropNotCompared(json &value, std::vector<std::string> &parts) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      parts.push_back(it.key());
      if (IsNotCompared(parts)) {
        it = value.erase(it);
      } else {
        DropNotCompared(it.value(), parts);
        ++it;
      }
      parts.pop_back();
    }
  } else if (value.is_array()) {
    for (size_t i = 0; i < value.size(); ++i) {
      parts.push_back(std::to_string(i));
      DropNotCompared(value[i], parts);
      parts.pop_back();
    }
  }
}

void Compare(const json &expected, const json &actual, const std::string &path,
             std::vector<std::string> &parts, std::vector<ReportDifference> &out) {
  if (expected.is_object() && actual.is_object()) {
    std::set<std::string> keys;
    for (const auto &[k, v] : expected.items()) keys.insert(k);
    for (const auto &[k, v] : actual.items()) keys.insert(k);
    for (const auto &k : keys) {
      std::string at = path + "/" + PointerPart(k);
      parts.push_back(k);
      if (IsNotCompared(parts)) {
        parts.pop_back();
        continue;
      }
      if (!actual.contains(k))
        out.push_back({at, expected[k], std::nullopt});
      else if (!expected.contains(k))
        out.push_back({at, std::nullopt, actual[k]});
      else
        Compare(expected[k], actual[k], at, parts, out);
      parts.pop_back();
    }
    return;
  }
  if (expected.is_array() && actual.is_array()) {
    for (size_t i = 0; i < std::max(expected.size(), actual.size()); ++i) {
      std::string at = path + "/" + std::to_string(i);
      parts.push_back(std::to_string(i));
      if (i >= actual.size())
        out.push_back({at, expected[i], std::nullopt});
      else if (i >= expected.size())
        out.push_back({at, std::nullopt, actual[i]});
      else
        Compare(expected[i], actual[i], at, parts, out);
      parts.pop_back();
    }
    return;
  }
  if (expected != actual) out.push_back({path.empty() ? "/" : path, expected, actual});
}

std::string ValueText(const std::optional<json> &value) {
  if (!value) return "(absent)";
  std::string text = JsonText(*value);
  const size_t kLongest = 120;
  if (text.size() > kLongest) text = text.substr(0, kLongest) + "...";
  return text;
}

}  // namespace

std::vector<ReportDifference> CompareReports(const json &expected, const json &actual) {
  std::vector<ReportDifference> out;
  std::vector<std::string> parts;
  Compare(expected, actual, "", parts, out);
  return out;
}

json WithoutNotCompared(json report) {
  std::vector<std::string> parts;
  DropNotCompared(report, parts);
  return report;
}

std::string DifferenceText(const ReportDifference &d) {
  return fmt::format("{}: expected {}, got {}", d.path, ValueText(d.expected), ValueText(d.actual));
}

}  // namespace sim
