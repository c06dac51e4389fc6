#include "sim/report/report_diff.h"

#include <fmt/format.h>

#include <map>
#include <optional>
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
// images give the host build's report (what ran is in /firmware), and the tool's version says
// what wrote the report, not what the board did. "*" stands for one part of the path.
const std::vector<std::vector<std::string>> &NotCompared() {
  static const std::vector<std::vector<std::string>> paths = {
      {"board", "source"},
      {"firmware"},
      {"boardsim_version"},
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
             std::vector<std::string> &parts, std::vector<ReportDifference> &out);

// Arrays whose elements are matched by a key of theirs rather than by position: a PCIe function
// by its address, so that one function more or less does not make every later one differ.
const char *MatchKeyOf(const std::vector<std::string> &parts) {
  size_t n = parts.size();
  if (n == 4 && parts[0] == "boots" && parts[2] == "pcie" && parts[3] == "functions")
    return "address";
  return nullptr;
}

// The position of each element by its key; nullopt when an element lacks it or two share it.
std::optional<std::map<std::string, size_t>> ByKey(const json &array, const char *key) {
  std::map<std::string, size_t> at;
  for (size_t i = 0; i < array.size(); ++i) {
    if (!array[i].is_object() || !array[i].contains(key) || !array[i][key].is_string() ||
        !at.emplace(array[i][key].get<std::string>(), i).second)
      return std::nullopt;
  }
  return at;
}

bool CompareByKey(const json &expected, const json &actual, const std::string &path,
                  std::vector<std::string> &parts, std::vector<ReportDifference> &out) {
  const char *key = MatchKeyOf(parts);
  if (!key) return false;
  auto in_expected = ByKey(expected, key), in_actual = ByKey(actual, key);
  if (!in_expected || !in_actual) return false;
  for (size_t i = 0; i < expected.size(); ++i) {
    auto match = in_actual->find(expected[i][key].get<std::string>());
    size_t at = match == in_actual->end() ? i : match->second;
    parts.push_back(std::to_string(at));
    std::string pointer = path + "/" + std::to_string(at);
    if (match == in_actual->end())
      out.push_back({pointer, expected[i], std::nullopt});
    else
      Compare(expected[i], actual[at], pointer, parts, out);
    parts.pop_back();
  }
  for (size_t i = 0; i < actual.size(); ++i)
    if (!in_expected->count(actual[i][key].get<std::string>()))
      out.push_back({path + "/" + std::to_string(i), std::nullopt, actual[i]});
  return true;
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
    if (CompareByKey(expected, actual, path, parts, out)) return;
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
