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
// images give the host build's report (what ran is in /firmware and /image_sha256), and the
// tool's version says
// what wrote the report, not what the board did. "*" stands for one part of the path.
const std::vector<std::vector<std::string>> &NotCompared() {
  static const std::vector<std::vector<std::string>> paths = {
      {"board", "source"},
      {"firmware"},
      {"image_sha256"},
      {"boardsim_version"},
      {"boots", "*", "debug", "hdt", "traps", "*", "address"},
  };
  return paths;
}

bool Matches(const std::vector<std::vector<std::string>> &patterns,
             const std::vector<std::string> &parts) {
  for (const auto &pattern : patterns) {
    if (pattern.size() != parts.size()) continue;
    bool match = true;
    for (size_t i = 0; i < parts.size() && match; ++i)
      match = pattern[i] == "*" || pattern[i] == parts[i];
    if (match) return true;
  }
  return false;
}

bool IsNotCompared(const std::vector<std::string> &parts) {
  return Matches(NotCompared(), parts);
}

// Drops every field and element whose path one of the patterns matches. An element of an array
// that is dropped leaves no gap: the elements after it move up.
void Drop(json &value, std::vector<std::string> &parts,
          const std::vector<std::vector<std::string>> &patterns) {
  if (value.is_object()) {
    for (auto it = value.begin(); it != value.end();) {
      parts.push_back(it.key());
      if (Matches(patterns, parts)) {
        it = value.erase(it);
      } else {
        Drop(it.value(), parts, patterns);
        ++it;
      }
      parts.pop_back();
    }
  } else if (value.is_array()) {
    json kept = json::array();
    for (size_t i = 0; i < value.size(); ++i) {
      parts.push_back(std::to_string(i));
      if (!Matches(patterns, parts)) {
        Drop(value[i], parts, patterns);
        kept.push_back(std::move(value[i]));
      }
      parts.pop_back();
    }
    value = std::move(kept);
  }
}

void Compare(const json &expected, const json &actual, const std::string &path,
             std::vector<std::string> &parts, std::vector<ReportDifference> &out);
void CompareLists(const json &expected, const json &actual, const std::string &path,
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

// The elements both lists hold, in order, as (expected index, actual index): the longest common
// subsequence of equal elements, as diff finds the lines two files share. Lists too long for it
// are matched only where they start and end alike.
std::vector<std::pair<size_t, size_t>> CommonElements(const json &expected, const json &actual) {
  size_t n = expected.size(), m = actual.size();
  std::vector<std::pair<size_t, size_t>> common;
  size_t head = 0;
  for (; head < n && head < m && expected[head] == actual[head]; ++head)
    common.push_back({head, head});
  size_t tail = 0;
  while (tail < n - head && tail < m - head && expected[n - 1 - tail] == actual[m - 1 - tail])
    ++tail;
  size_t rows = n - head - tail, columns = m - head - tail;
  constexpr size_t kMostCells = size_t{1} << 22;
  if (rows > 0 && columns > 0 && rows * columns <= kMostCells) {
    std::vector<std::string> left(rows), right(columns);
    for (size_t i = 0; i < rows; ++i) left[i] = JsonText(expected[head + i]);
    for (size_t j = 0; j < columns; ++j) right[j] = JsonText(actual[head + j]);
    // length(i, j): the longest common run of left[i..] and right[j..].
    std::vector<uint32_t> length((rows + 1) * (columns + 1), 0);
    auto at = [&](size_t i, size_t j) -> uint32_t & { return length[i * (columns + 1) + j]; };
    for (size_t i = rows; i-- > 0;)
      for (size_t j = columns; j-- > 0;)
        at(i, j) =
            left[i] == right[j] ? at(i + 1, j + 1) + 1 : std::max(at(i + 1, j), at(i, j + 1));
    for (size_t i = 0, j = 0; i < rows && j < columns;) {
      if (left[i] == right[j]) {
        common.push_back({head + i++, head + j++});
      } else if (at(i + 1, j) >= at(i, j + 1)) {
        ++i;
      } else {
        ++j;
      }
    }
  }
  for (size_t k = tail; k-- > 0;) common.push_back({n - 1 - k, m - 1 - k});
  return common;
}

// Lists matched by content: what both hold is no difference; between two shared elements, the
// elements of either side are paired in order and compared field by field, and what is left
// over is only in one report. One element missing is one difference, however many follow it.
void CompareLists(const json &expected, const json &actual, const std::string &path,
                  std::vector<std::string> &parts, std::vector<ReportDifference> &out) {
  auto common = CommonElements(expected, actual);
  common.push_back({expected.size(), actual.size()});
  size_t i = 0, j = 0;
  for (auto [next_i, next_j] : common) {
    for (; i < next_i && j < next_j; ++i, ++j) {
      parts.push_back(std::to_string(j));
      Compare(expected[i], actual[j], path + "/" + std::to_string(j), parts, out);
      parts.pop_back();
    }
    for (; i < next_i; ++i)
      out.push_back({path + "/" + std::to_string(i), expected[i], std::nullopt});
    for (; j < next_j; ++j)
      out.push_back({path + "/" + std::to_string(j), std::nullopt, actual[j]});
    ++i, ++j;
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
    if (CompareByKey(expected, actual, path, parts, out)) return;
    CompareLists(expected, actual, path, parts, out);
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

std::optional<std::vector<std::string>> IgnorePattern(const std::string &pointer) {
  if (pointer.empty() || pointer[0] != '/') return std::nullopt;
  std::vector<std::string> parts;
  for (size_t at = 1;;) {
    size_t end = pointer.find('/', at);
    std::string part = pointer.substr(at, end == std::string::npos ? std::string::npos : end - at);
    std::string plain;
    for (size_t k = 0; k < part.size(); ++k) {
      if (part[k] != '~') {
        plain += part[k];
      } else if (k + 1 < part.size() && (part[k + 1] == '0' || part[k + 1] == '1')) {
        plain += part[++k] == '0' ? '~' : '/';
      } else {
        return std::nullopt;
      }
    }
    parts.push_back(plain);
    if (end == std::string::npos) break;
    at = end + 1;
  }
  return parts;
}

std::vector<ReportDifference> CompareReports(const json &expected, const json &actual,
                                             const std::vector<std::vector<std::string>> &ignore) {
  std::vector<ReportDifference> out;
  std::vector<std::string> parts;
  if (ignore.empty()) {
    Compare(expected, actual, "", parts, out);
    return out;
  }
  json left = expected, right = actual;
  Drop(left, parts, ignore);
  Drop(right, parts, ignore);
  Compare(left, right, "", parts, out);
  return out;
}

json WithoutNotCompared(json report) {
  std::vector<std::string> parts;
  Drop(report, parts, NotCompared());
  return report;
}

std::string DifferenceText(const ReportDifference &d, const DifferenceNames &names) {
  if (!d.actual)
    return fmt::format("{}: only in {}: {}", d.path, names.expected, ValueText(d.expected));
  if (!d.expected)
    return fmt::format("{}: only in {}: {}", d.path, names.actual, ValueText(d.actual));
  return fmt::format("{}: expected {}, got {}", d.path, ValueText(d.expected), ValueText(d.actual));
}

}  // namespace sim
