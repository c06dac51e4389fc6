#include "sweep.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"
#include "sim/io/json_file.h"
#include "sim/report/mac_report.h"
#include "workers.h"

namespace boardsim {

namespace {

using nlohmann::json;

// Strips spaces only. A tab or newline stays in the text, so ParseValue and the name lookups then
// refuse it.
std::string Trim(std::string text) {
  while (!text.empty() && text.back() == ' ') text.pop_back();
  while (!text.empty() && text.front() == ' ') text.erase(0, 1);
  return text;
}

uint64_t ParseValue(const std::string &text, const std::string &option) {
  std::string t = Trim(text);
  // The size must exceed 2, so a bare "0x" is read as decimal and refused at the "x". "0x10" skips
  // its prefix, because from_chars does not accept one, and parses "10" in base 16 to 16.
  bool hex = t.size() > 2 && t[0] == '0' && (t[1] == 'x' || t[1] == 'X');
  const char *first = t.data() + (hex ? 2 : 0), *last = t.data() + t.size();
  uint64_t value = 0;
  auto [stop, error] = std::from_chars(first, last, value, hex ? 16 : 10);
  // The number must use up the whole text: "12k" stops at the "k" and is refused. An overflowing
  // value is reported through error, and from_chars takes no sign for an unsigned type, so "-1"
  // fails too.
  if (first == last || error != std::errc() || stop != last)
    throw SweepError(fmt::format(
        "--sweep {}: \"{}\" is not an integer from 0 to 2^64-1 (decimal or 0x hex)", option, t));
  return value;
}

// ---- outcome fields ----

// --show names a field, or a JSON pointer into the last boot's report ("/bmc_i2c/callbacks").
bool IsPointer(const std::string &name) {
  // An empty name is not a pointer here, although JSON Pointer lets "" mean the whole document.
  // ParseShow therefore reports an empty item as an unknown field.
  return !name.empty() && name[0] == '/';
}
std::optional<std::string> PointerError(const std::string &pointer) {
  try {
    // Constructed only to have the library check the syntax, which it does by throwing. "/a~2"
    // fails, for example, since "~" may be followed only by 0 or 1. Whether the pointer finds
    // anything is settled later, for each run, in PointerField.
    json::json_pointer at(pointer);
    return std::nullopt;
  } catch (const json::exception &e) {
    return std::string(e.what());
  }
}

// Each reads the typed records of the run: a sweep builds no JSON report unless --show names a
// pointer into it.

const sim::BootRecord &LastBoot(const sim::RunResult &run) {
  // Needs a run with at least one record, as back() on an empty vector is undefined.
  return run.records.back();
}

json TokensField(const sim::RunResult &run) {
  json tokens = json::object();
  // JSON object keys must be strings, so token numbers become decimal text. As text "10" sorts
  // before "9", which is why RenderSweep turns them back into numbers before it orders its
  // columns.
  for (const auto &[token, value] : LastBoot(run).tokens) tokens[std::to_string(token)] = value;
  return tokens;
}

// The MACs by LAN port ("absent" where the board has no controller); where the lists do not
// tell the ports apart, the entries in list order.
json MacsField(const sim::RunResult &run) {
  const auto &lists = LastBoot(run).macs;
  if (!lists) return json::array();
  if (auto ports = sim::MacsByLanPort(*lists)) {
    json by_port = json::object();
    for (size_t port = 0; port < ports->size(); ++port)
      by_port[std::to_string(port + 1)] = (*ports)[port];
    return by_port;
  }
  json macs = json::array();
  for (const auto &entry : sim::MacListEntries(*lists)) macs.push_back(entry.mac);
  return macs;
}

// The kinds of the last boot's warnings, each once, in the order they first appear.
json WarningsField(const sim::RunResult &run) {
  json kinds = json::array();
  for (const auto &w : LastBoot(run).warnings)
    if (std::find(kinds.begin(), kinds.end(), w.kind) == kinds.end()) kinds.push_back(w.kind);
  return kinds;
}

json SuppressedField(const sim::RunResult &run) {
  return LastBoot(run).suppressed_questions;
}

json SmbiosField(const sim::RunResult &run) {
  return LastBoot(run).smbios_structures;
}

// How the run ended: the number of boots, how the last one ended, and every halt code shown on
// the way with what became of it.
json HaltField(const sim::RunResult &run) {
  json codes = json::array();
  // Halts are gathered from all the boots of the run, while ended_by and detail describe just the
  // last one. A code 0x1F becomes "0x1F " followed by its outcome text.
  for (const auto &boot : run.records)
    for (const auto &halt : boot.halts)
      codes.push_back(fmt::format("0x{:X} {}", halt.code, halt.outcome));
  const sim::BootEnd &end = LastBoot(run).end;
  return {{"boots", run.records.size()},
          {"ended_by", sim::KindName(end.kind)},
          {"detail", end.detail},
          {"codes", codes}};
}

struct ShowField {
  const char *name;
  json (*extract)(const sim::RunResult &run);
};

// The one table of field names: ParseShow, CheckBoardAndShow and OutcomeOf all work from it.
// IsOutcome and RenderSweep compare against names of their own, so a field added here also needs a
// branch in RenderSweep to get a column, and one in IsOutcome to have its shape checked on a
// merge.
const ShowField kShowFields[] = {
    {"tokens", TokensField},         {"halt", HaltField},
    {"smbios", SmbiosField},         {"macs", MacsField},
    {"suppressed", SuppressedField}, {"warnings", WarningsField},
};

// The value at a JSON pointer into the last boot's report; null where there is none.
json PointerField(const sim::RunResult &run, const std::string &pointer) {
  try {
    const json &boot = run.report.at("boots").back();
    json::json_pointer at(pointer);
    // A path that this board's report lacks is an ordinary result and becomes null, so one such
    // board does not stop the sweep. The catch below does the same for lookups that throw.
    return boot.contains(at) ? boot.at(at) : json();
  } catch (const json::exception &) {
    return json();
  }
}

// Builds the object by which boards are compared. Its keys are kept sorted by the JSON library, so
// equal outcomes give equal text whatever the order of show. Anything added here that varies from
// run to run would split boards that belong in one group.
json OutcomeOf(const sim::RunResult &run, const std::vector<std::string> &show) {
  json out = json::object();
  for (const std::string &name : show) {
    // No name in kShowFields starts with "/", so a name is filled either here or by the loop
    // below, not by both.
    if (IsPointer(name)) out[name] = PointerField(run, name);
    for (const ShowField &f : kShowFields)
      if (name == f.name) out[name] = f.extract(run);
  }
  return out;
}

// ---- progress ----

// Redrawn only when the bar or the count it shows moves by a tenth of a percent, so that tens of
// thousands of boards do not mean tens of thousands of writes to the terminal.
void DrawProgress(size_t done, size_t total) {
  // SIZE_MAX means nothing is drawn yet; a real step is at most 1000. It is put back once a sweep
  // completes, so a later sweep in the same process draws its first bar.
  static size_t shown = SIZE_MAX;
  // The step counts tenths of a percent, and total must not be zero. With 20000 boards, done = 19
  // gives step 0 and done = 20 gives step 1, so the bar is redrawn about once in 20 boards.
  size_t step = done * 1000 / total;
  if (step == shown && done != total) return;
  shown = done == total ? SIZE_MAX : step;
  const size_t width = 40;
  size_t filled = done * width / total;
  std::fprintf(stderr, "\r  sweeping [%s%s] %zu/%zu", std::string(filled, '#').c_str(),
               std::string(width - filled, '.').c_str(), done, total);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

// ---- summaries ----

json SweepJson(const SweepPlan &plan) {
  json axes = json::array();
  // Stores the range as text, not the values it expands to. PlanOf feeds that text back through
  // SweepPlan::Add, so a summary stays small and a merge rebuilds the same values in the same
  // order.
  for (const auto &a : plan.axes) axes.push_back({{"key", a.key}, {"range", a.range}});
  return axes;
}

// A value from a shard as a message shows it: short, whatever the shard holds.
std::string Brief(const json &value) {
  constexpr size_t kLongest = 120;
  std::string text = sim::JsonText(value);
  return text.size() > kLongest ? text.substr(0, kLongest) + "..." : text;
}

SweepPlan PlanOf(const json &summary) {
  SweepPlan plan;
  const json &axes = summary.at("sweep");
  if (!axes.is_array()) throw SweepError("--merge: the shards' \"sweep\" is not a list of keys");
  for (const auto &a : axes) {
    if (!a.is_object() || !a.contains("key") || !a["key"].is_string() || !a.contains("range") ||
        !a["range"].is_string())
      throw SweepError(fmt::format("--merge: {} is not a swept key with its range", Brief(a)));
    // Goes through the same parser as the command line, so a summary read from a file meets the
    // same limits on size, repeated values and repeated keys as a typed option.
    plan.Add(a["key"].get<std::string>() + "=" + a["range"].get<std::string>());
  }
  if (plan.axes.empty()) throw SweepError("--merge: the shards sweep no key");
  return plan;
}

// The summary's "board" and "show" as a sweep writes them: a name, and outcome fields it knows.
void CheckBoardAndShow(const json &summary) {
  // The const operator[] needs the key to exist. MergeSweeps has already confirmed "board" and
  // "show" by the time it calls this.
  if (!summary["board"].is_string())
    throw SweepError("--merge: the shards' \"board\" is not a board's name");
  const json &show = summary["show"];
  bool known = show.is_array() && std::all_of(show.begin(), show.end(), [](const json &f) {
                 const auto &names = ShowFieldNames();
                 if (!f.is_string()) return false;
                 const std::string name = f.get<std::string>();
                 // The same test as in ParseShow. Later steps rely on it: IsOutcome and
                 // RenderSweep read each entry of "show" as a string without checking again.
                 return IsPointer(name)
                            ? !PointerError(name)
                            : std::find(names.begin(), names.end(), name) != names.end();
               });
  if (!known)
    throw SweepError(fmt::format(
        "--merge: the shards' \"show\" is not a list of outcome fields: {}", Brief(show)));
}

bool IsDecimalNumber(const std::string &text) {
  // Nine digits at most, so the largest accepted token, 999999999, fits a 32-bit unsigned.
  // RenderSweep passes these keys to std::stoul and stores them as unsigned without a check of its
  // own.
  return !text.empty() && text.size() <= 9 &&
         std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// An outcome as a sweep writes it, with every field the summary shows in the shape shown.
bool IsOutcome(const json &outcome, const json &show) {
  if (!outcome.is_object()) return false;
  for (const auto &field : show) {
    const std::string name = field.get<std::string>();
    if (!outcome.contains(name)) return false;
    const json &v = outcome[name];
    if (name == "tokens") {
      if (!v.is_object()) return false;
      for (const auto &[token, value] : v.items())
        if (!IsDecimalNumber(token)) return false;
    } else if (name == "halt") {
      if (!v.is_object() || !v.contains("boots") || !v.contains("ended_by") ||
          !v["ended_by"].is_string() || !v.contains("detail") || !v["detail"].is_string() ||
          !v.contains("codes") || !v["codes"].is_array())
        return false;
    } else if (name == "macs") {
      // By LAN port ("1" to "4"), or in list order where the lists do not tell the ports apart.
      if (!v.is_array() && !v.is_object()) return false;
      for (const auto &[port, mac] : v.items())
        if (!mac.is_string() ||
            (v.is_object() && (port.size() != 1 || port[0] < '1' || port[0] > '4')))
          return false;
    } else if (name == "suppressed" || name == "warnings") {
      if (!v.is_array()) return false;
    }
  }
  return true;
}

struct ShardNumbers {
  uint64_t index = 1;
  uint64_t of = 1;
};

// Which shard a summary is, "shard": {"index": K, "of": N}; a summary without it is the whole
// sweep, 1 of 1.
ShardNumbers ShardOf(const json &summary) {
  // RunSweep leaves "shard" out when the sweep is not split, so the default of 1 of 1 lets
  // MergeSweeps treat a whole sweep as a set of one shard.
  if (!summary.contains("shard")) return {};
  const json &shard = summary["shard"];
  for (const char *field : {"index", "of"})
    if (!shard.is_object() || !shard.contains(field) || !shard[field].is_number_unsigned())
      throw SweepError(
          fmt::format("--merge: a summary's \"shard\" has no whole number \"{}\"", field));
  return {shard["index"].get<uint64_t>(), shard["of"].get<uint64_t>()};
}

// Turns a point back into its index in the sweep, the inverse of SweepPlan::ValuesAt. positions[k]
// maps each value of axis k to its place in that axis, which saves a search through the values for
// each point.
size_t IndexOf(const SweepPlan &plan, const std::vector<std::map<uint64_t, size_t>> &positions,
               const json &point) {
  if (!point.is_array() || point.size() != plan.axes.size())
    throw SweepError(fmt::format("--merge: {} is not a point of the sweep", sim::JsonText(point)));
  size_t index = 0;
  for (size_t k = 0; k < plan.axes.size(); ++k) {
    if (!point[k].is_number_unsigned())
      throw SweepError(
          fmt::format("--merge: {} is not a point of the sweep", sim::JsonText(point)));
    auto it = positions[k].find(point[k].get<uint64_t>());
    if (it == positions[k].end())
      throw SweepError(
          fmt::format("--merge: the point {} is not in the sweep", sim::JsonText(point)));
    // Mixed-radix, with the last key varying fastest. For axes of 2 and 3 values, the point at
    // places 1 and 2 gives 0 * 2 + 1 = 1, then 1 * 3 + 2 = 5. ValuesAt must keep the same order,
    // or merged points would land in the wrong shard.
    index = index * plan.axes[k].values.size() + it->second;
  }
  return index;
}

// Values of one key as a short text: runs of three or more consecutive values as ranges, at most
// a few pieces.
std::string ValuesText(const std::vector<uint64_t> &values, bool hex, size_t all) {
  auto text = [&](uint64_t v) { return hex ? fmt::format("{:02X}", v) : std::to_string(v); };
  // A key with a single value shows that value, since "all 1" would tell the reader nothing.
  if (values.size() == all && all > 1) return fmt::format("all {}", all);
  std::vector<std::string> pieces;
  for (size_t i = 0; i < values.size();) {
    size_t j = i;
    while (j + 1 < values.size() && values[j + 1] == values[j] + 1) ++j;
    // j - i is one less than the length of the run, so 2 means three values. The values must come
    // sorted and without repeats: 0, 1, 2, 5 in hex gives "00..02 05", while 5, 6 stays "05 06".
    if (j - i >= 2) {
      pieces.push_back(text(values[i]) + ".." + text(values[j]));
    } else {
      for (size_t k = i; k <= j; ++k) pieces.push_back(text(values[k]));
    }
    i = j + 1;
  }
  const size_t kShown = 8;
  std::string out;
  for (size_t i = 0; i < pieces.size() && i < kShown; ++i) out += (i ? " " : "") + pieces[i];
  // The limit counts pieces, but the note counts values. Nine separate ranges of ten values show
  // eight ranges and "(90 values)".
  if (pieces.size() > kShown) out += fmt::format(" ... ({} values)", values.size());
  return out;
}

// Which boards led to one outcome: for one key its values; for several, each key's values, and
// whether the boards are every combination of them.
std::string BoardsText(const SweepPlan &plan, const json &points) {
  // Each key's values, sorted and each once.
  std::vector<std::vector<uint64_t>> seen(plan.axes.size());
  for (const auto &p : points)
    for (size_t k = 0; k < plan.axes.size(); ++k) seen[k].push_back(p.at(k).get<uint64_t>());
  for (auto &values : seen) {
    std::sort(values.begin(), values.end());
    values.erase(std::unique(values.begin(), values.end()), values.end());
  }
  size_t combinations = 1;
  std::string out;
  for (size_t k = 0; k < plan.axes.size(); ++k) {
    combinations *= seen[k].size();
    std::string values = ValuesText(seen[k], plan.axes[k].hex, plan.axes[k].values.size());
    out += plan.axes.size() == 1
               ? values
               : fmt::format("{}{}: {}", k ? " x " : "", plan.axes[k].key, values);
  }
  if (plan.axes.size() > 1 && combinations != points.size())
    out += fmt::format(" ({} of these {} combinations)", points.size(), combinations);
  return out;
}

std::string Join(const json &list) {
  std::string out;
  // Strings go in without quotes and anything else as JSON, so the mixed lists of a summary read
  // as plain words in a table cell.
  for (const auto &v : list)
    out += (out.empty() ? "" : " ") + (v.is_string() ? v.get<std::string>() : sim::JsonText(v));
  return out;
}

// A token's value in hex, as the boot report writes it ("0x108"); anything else as JSON.
std::string TokenText(const json &value) {
  if (!value.is_number_unsigned()) return sim::JsonText(value);
  // Written by hand: a big sweep's table has a cell for every token of every outcome.
  char digits[16];
  auto [end, error] = std::to_chars(digits, digits + sizeof digits, value.get<uint64_t>(), 16);
  std::string text = "0x";
  for (const char *c = digits; c != end; ++c)
    text += static_cast<char>(std::toupper(static_cast<unsigned char>(*c)));
  return text;
}

// A table whose columns are as wide as their widest cell; numbers to the right.
struct Column {
  std::string title;
  bool right;
  std::vector<std::string> cells;
};

// A cell longer than this is wrapped onto lines of its own within its column, at a space where
// there is one.
constexpr size_t kWidestCell = 44;

std::vector<std::string> CellLines(const std::string &cell, bool last) {
  std::vector<std::string> lines;
  std::string_view rest = cell;
  while (!last && rest.size() > kWidestCell) {
    size_t cut = rest.rfind(' ', kWidestCell);
    if (cut == std::string_view::npos || cut == 0) cut = kWidestCell;
    lines.emplace_back(rest.substr(0, cut));
    rest.remove_prefix(cut);
    while (!rest.empty() && rest.front() == ' ') rest.remove_prefix(1);
  }
  lines.emplace_back(rest);
  return lines;
}

// A cell padded to its column's width, as {fmt} pads it ("{:<N}", "{:>N}"): by the text's width
// on the screen, which for ASCII is its length. A table of a big sweep has tens of thousands of
// cells: ASCII, the common case, is padded by hand.
void AppendPadded(std::string &line, std::string_view text, size_t width, bool right) {
  bool ascii = std::all_of(text.begin(), text.end(),
                           [](char c) { return static_cast<unsigned char>(c) < 0x80; });
  if (!ascii) {
    line += right ? fmt::format("{:>{}}", text, width) : fmt::format("{:<{}}", text, width);
    return;
  }
  size_t pad = width > text.size() ? width - text.size() : 0;
  if (right) line.append(pad, ' ');
  line.append(text);
  if (!right) line.append(pad, ' ');
}

std::string RenderTable(const std::vector<Column> &columns) {
  // Each column's cells as their lines, and its width, worked out once.
  std::vector<std::vector<std::vector<std::string>>> lines(columns.size());
  std::vector<size_t> widths(columns.size());
  size_t rows = columns.empty() ? 0 : columns[0].cells.size();
  for (size_t k = 0; k < columns.size(); ++k) {
    bool last = k + 1 == columns.size();
    lines[k].push_back({columns[k].title});
    widths[k] = columns[k].title.size();
    for (const auto &cell : columns[k].cells) {
      lines[k].push_back(CellLines(cell, last));
      for (const auto &line : lines[k].back()) widths[k] = std::max(widths[k], line.size());
    }
  }
  std::string out;
  for (size_t r = 0; r <= rows; ++r) {
    size_t height = 1;
    for (const auto &column : lines) height = std::max(height, column[r].size());
    for (size_t h = 0; h < height; ++h) {
      std::string line = " ";
      for (size_t k = 0; k < columns.size(); ++k) {
        std::string_view text = h < lines[k][r].size() ? lines[k][r][h] : std::string_view();
        bool last = k + 1 == columns.size();
        line += ' ';
        if (last && !columns[k].right)
          line += text;
        else
          AppendPadded(line, text, widths[k], columns[k].right);
      }
      while (!line.empty() && line.back() == ' ') line.pop_back();
      out += line;
      out += '\n';
    }
  }
  return out;
}

}  // namespace

// Shards join only when they were run alike: the same resolved board, swept keys, outcome
// fields, tool and firmware.
void CheckFingerprints(const std::vector<json> &shards) {
  static const std::pair<const char *, const char *> kFields[] = {
      {"board", "the board after base, overlays and --set"},
      {"sweep", "the swept keys"},
      {"show", "the outcome fields (--show)"},
      {"version", "the boardsim version"},
      {"firmware", "what ran the firmware (host, or the images by their SHA-256)"},
  };
  // Needs at least one shard; MergeSweeps refuses an empty list before it calls this. All are
  // compared with the first, which is enough to show that they are all equal.
  const json &first = shards.front();
  for (const json &s : shards) {
    if (!s.contains("fingerprint") || !s["fingerprint"].is_object())
      throw SweepError(
          "--merge: a shard has no fingerprint of what it was run with (written by an older "
          "boardsim?): run its sweep again");
    for (const auto &[field, meaning] : kFields) {
      // An absent field reads as null. Two shards that both lack it agree, while a shard that has
      // it differs from one that does not.
      const json &mine = s["fingerprint"].value(field, json());
      const json &theirs = first["fingerprint"].value(field, json());
      if (mine != theirs)
        throw SweepError(fmt::format(
            "--merge: the shards were not run alike: their fingerprints' \"{}\" differ ({}): {} "
            "and {}",
            field, meaning, Brief(theirs), Brief(mine)));
    }
  }
}

SweepAxis ParseSweepOption(const std::string &option, size_t max_values) {
  // "a" and "b" are short for the full byte range of an input, 256 values. The expanded text
  // matches neither name, so the recursion ends after one step, and axis.range keeps the long form
  // for the summary.
  if (option == "a" || option == "b")
    return ParseSweepOption(fmt::format("i2c.input_{}=0x00..0xFF", option), max_values);
  size_t eq = option.find('=');
  SweepAxis axis;
  if (eq != std::string::npos) {
    axis.key = Trim(option.substr(0, eq));
    axis.range = Trim(option.substr(eq + 1));
  }
  if (axis.key.empty() || axis.range.empty())
    throw SweepError(fmt::format(
        "--sweep {}: is KEY=RANGE, as i2c.input_a=0..255 or tokens.4=0,3,8..12", option));
  // The ranges are read and counted before any value is made: a sweep too large to run is
  // refused at once, not after its values have filled memory.
  struct Range {
    uint64_t low, high;
  };
  std::vector<Range> ranges;
  size_t count = 0;
  size_t start = 0;
  // The comparison is <= so that a trailing comma is noticed: in "1," the second item starts at
  // the end of the text, is empty, and ParseValue refuses it.
  while (start <= axis.range.size()) {
    size_t comma = axis.range.find(',', start);
    std::string item =
        axis.range.substr(start, comma == std::string::npos ? std::string::npos : comma - start);
    size_t dots = item.find("..");
    uint64_t low = ParseValue(item.substr(0, dots), option);
    uint64_t high = dots == std::string::npos ? low : ParseValue(item.substr(dots + 2), option);
    if (high < low)
      throw SweepError(fmt::format("--sweep {}: the range {} runs backwards", option, Trim(item)));
    // Tested on the difference, before 1 is added for the count. For 0..2^64-1 the number of
    // values would wrap to 0 and pass the limit below.
    if (high - low >= kMaxSweepBoards)
      throw SweepError(
          fmt::format("--sweep {}: the range {} has too many values", option, Trim(item)));
    count += static_cast<size_t>(high - low) + 1;
    if (count > max_values)
      throw SweepError(fmt::format("--sweep {}: the sweep would boot more than {} boards", option,
                                   kMaxSweepBoards));
    ranges.push_back({low, high});
    // One item written in hex makes the whole axis hex. This affects only how ValuesText prints
    // the values, not what they are.
    if (item.find("0x") != std::string::npos || item.find("0X") != std::string::npos)
      axis.hex = true;
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  // A value given twice: two ranges overlap once they are sorted by where they start.
  std::vector<Range> sorted = ranges;
  std::sort(sorted.begin(), sorted.end(), [](Range a, Range b) { return a.low < b.low; });
  // Comparing neighbours is enough, because the loop stops at the first overlap and the ranges
  // before it are therefore disjoint. "0..5,3" sorts to 0..5 and 3, and 3 <= 5 reports the value
  // 3.
  for (size_t i = 1; i < sorted.size(); ++i)
    if (sorted[i].low <= sorted[i - 1].high)
      throw SweepError(
          fmt::format("--sweep {}: the value {} is given twice", option, sorted[i].low));
  axis.values.reserve(count);
  // Expands the ranges in the order written, not the sorted one, as that order decides the
  // numbering of the boards.
  for (const Range &r : ranges)
    for (uint64_t v = r.low;; ++v) {
      axis.values.push_back(v);
      // Leaves after the last value instead of testing v <= r.high, which would never turn false
      // for a range that ends at 2^64-1.
      if (v == r.high) break;
    }
  return axis;
}

void SweepPlan::Add(const std::string &option) {
  // The new axis may hold only what the axes already present leave of the limit. After 256 points
  // it gets kMaxSweepBoards / 256 values, so the product cannot pass the limit. The axis is added
  // last, so a refused option leaves the plan as it was.
  SweepAxis axis = ParseSweepOption(option, kMaxSweepBoards / (axes.empty() ? 1 : Points()));
  for (const auto &other : axes)
    if (other.key == axis.key)
      throw SweepError(fmt::format(
          "--sweep {}: {} is swept twice; give all its values in one --sweep, as {}=0,3,8..12",
          option, axis.key, axis.key));
  axes.push_back(std::move(axis));
}

size_t SweepPlan::Points() const {
  size_t points = axes.empty() ? 0 : 1;
  for (const auto &a : axes) {
    // Divides the limit instead of multiplying the points, so an oversized product is refused
    // before it can overflow. Testing for an empty axis first keeps the division from dividing by
    // zero.
    if (a.values.empty() || points > kMaxSweepBoards / a.values.size())
      throw SweepError(fmt::format("{}: more than {} boards", Describe(), kMaxSweepBoards));
    points *= a.values.size();
  }
  return points;
}

std::vector<uint64_t> SweepPlan::ValuesAt(size_t index) const {
  std::vector<uint64_t> values(axes.size());
  // Takes the digits from the last key to the first, the reverse of IndexOf. With axes of 2 and 3
  // values, index 5 gives 5 % 3 = 2 for the last key, then 5 / 3 = 1 for the first.
  for (size_t k = axes.size(); k-- > 0;) {
    values[k] = axes[k].values[index % axes[k].values.size()];
    index /= axes[k].values.size();
  }
  return values;
}

std::string SweepPlan::PointText(size_t index) const {
  std::vector<uint64_t> values = ValuesAt(index);
  std::string out;
  for (size_t k = 0; k < axes.size(); ++k)
    out += fmt::format("{}{}={}", k ? " " : "", axes[k].key, values[k]);
  return out;
}

std::string SweepPlan::Describe() const {
  std::string out;
  for (const auto &a : axes)
    out += fmt::format("{}{}={}", out.empty() ? "" : " x ", a.key, a.range);
  return out;
}

namespace {

constexpr const char *kShardForms =
    "is K/N (the K-th of N parts, 1 <= K <= N), auto (GitLab CI, Slurm job arrays) or auto/N "
    "(GNU parallel, Kubernetes indexed Jobs, or any of them with N parts)";

// A whole number from the environment; nullopt when unset, empty or not a whole number.
std::optional<uint64_t> EnvNumber(const Environment &env, const char *name) {
  const char *text = env(name);
  if (!text || !*text) return std::nullopt;
  uint64_t value = 0;
  auto [end, error] = std::from_chars(text, text + std::strlen(text), value);
  // A number followed by anything else counts as unset. For an index variable this means that
  // ShardFromEnvironment moves on to the next engine instead of failing.
  if (error != std::errc() || *end) return std::nullopt;
  return value;
}

// The K-th of N parts from the environment a sharding engine gives each of its jobs. given: N as
// auto/N says, 0 for plain auto.
Shard ShardFromEnvironment(const std::string &text, uint64_t given, const Environment &env) {
  struct Engine {
    const char *name;
    const char *index;
    const char *count;    // nullptr: the engine gives no count (auto/N gives it)
    const char *minimum;  // the index of the first job, when it is in the environment
    uint64_t first;       // ... and when it is not
  };
  static const Engine kEngines[] = {
      {"GitLab CI", "CI_NODE_INDEX", "CI_NODE_TOTAL", nullptr, 1},
      {"a Slurm job array", "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT", "SLURM_ARRAY_TASK_MIN",
       0},
      {"a Kubernetes indexed Job", "JOB_COMPLETION_INDEX", nullptr, nullptr, 0},
      {"GNU parallel", "PARALLEL_SEQ", nullptr, nullptr, 1},
  };
  // The order of the table is the order of preference: the first engine with a readable index
  // decides, even if variables of a later one are set as well.
  for (const Engine &e : kEngines) {
    std::optional<uint64_t> index = EnvNumber(env, e.index);
    if (!index) continue;
    // A number in auto/N wins over the engine's own count, and it is the only source of one for
    // the engines that have no count variable.
    std::optional<uint64_t> count = given     ? std::optional<uint64_t>(given)
                                    : e.count ? EnvNumber(env, e.count)
                                              : std::nullopt;
    if (!count)
      throw SweepError(
          fmt::format("--shard {}: {} gives {} but not the number of parts: give it "
                      "as --shard auto/N",
                      text, e.name, e.index));
    uint64_t first = e.minimum ? EnvNumber(env, e.minimum).value_or(e.first) : e.first;
    // Makes the index count from 1. A Slurm array with tasks 5 to 8 and task 7 running gives 7 - 5
    // + 1 = 3, so shard 3 of 4. If the index is below first, the subtraction wraps, and the
    // comparison of the two on the next line rejects it.
    uint64_t k = *index - first + 1;
    if (*index < first || k > *count || *count == 0 || *count > UINT32_MAX)
      throw SweepError(fmt::format("--shard {}: {} gives {}={} for {} parts, which is no part",
                                   text, e.name, e.index, *index, *count));
    return Shard{static_cast<unsigned>(k), static_cast<unsigned>(*count)};
  }
  throw SweepError(fmt::format(
      "--shard {}: no sharding engine in the environment (CI_NODE_INDEX, SLURM_ARRAY_TASK_ID, "
      "JOB_COMPLETION_INDEX or PARALLEL_SEQ); --shard {}",
      text, kShardForms));
}

}  // namespace

// A part or a number of parts of --shard: decimal digits only, and no more parts than a sweep
// can have; a number that does not fit is refused, never cut to one that does.
unsigned ShardNumber(const std::string &text, std::string_view digits) {
  uint64_t value = 0;
  auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  if (digits.empty() || end != digits.data() + digits.size() ||
      (error != std::errc() && error != std::errc::result_out_of_range))
    throw SweepError(fmt::format("--shard {}: {}", text, kShardForms));
  if (error == std::errc::result_out_of_range || value > UINT32_MAX)
    throw SweepError(
        fmt::format("--shard {}: {} is more parts than a sweep can be cut into (at "
                    "most {})",
                    text, digits, UINT32_MAX));
  return static_cast<unsigned>(value);
}

Shard ParseShard(const std::string &text, const Environment &env) {
  if (text == "auto") return ShardFromEnvironment(text, 0, env);
  if (text.rfind("auto/", 0) == 0) {
    unsigned n = ShardNumber(text, std::string_view(text).substr(5));
    if (n == 0) throw SweepError(fmt::format("--shard {}: {}", text, kShardForms));
    return ShardFromEnvironment(text, n, env);
  }
  size_t slash = text.find('/');
  if (slash == std::string::npos)
    throw SweepError(fmt::format("--shard {}: {}", text, kShardForms));
  unsigned k = ShardNumber(text, std::string_view(text).substr(0, slash));
  unsigned n = ShardNumber(text, std::string_view(text).substr(slash + 1));
  if (n == 0 || k == 0 || k > n) throw SweepError(fmt::format("--shard {}: {}", text, kShardForms));
  return Shard{k, n};
}

const std::vector<std::string> &ShowFieldNames() {
  // Built on the first call and kept, so the reference returned stays valid for the rest of the
  // program.
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const ShowField &f : kShowFields) out.push_back(f.name);
    return out;
  }();
  return names;
}

std::vector<std::string> ParseShow(const std::string &text) {
  std::vector<std::string> show;
  size_t start = 0;
  while (true) {
    size_t comma = text.find(',', start);
    std::string name =
        Trim(text.substr(start, comma == std::string::npos ? std::string::npos : comma - start));
    const auto &known = ShowFieldNames();
    if (IsPointer(name)) {
      if (auto error = PointerError(name))
        throw SweepError(
            fmt::format("--show {}: \"{}\" is not a JSON pointer: {}", text, name, *error));
    } else if (std::find(known.begin(), known.end(), name) == known.end()) {
      std::string list;
      for (const auto &k : known) list += (list.empty() ? "" : ", ") + k;
      throw SweepError(fmt::format(
          "--show {}: \"{}\" is not a field; the fields are {}, or a JSON pointer into the last "
          "boot's report (/bmc_i2c/callbacks)",
          text, name, list));
    }
    // A repeated name is dropped and the first place kept: "macs,halt,macs" gives macs, halt.
    // RenderSweep lays out its columns in this order.
    if (std::find(show.begin(), show.end(), name) == show.end()) show.push_back(name);
    if (comma == std::string::npos) break;
    start = comma + 1;
  }
  return show;
}

nlohmann::json RunSweep(
    const SweepPlan &plan, const std::string &board_name,
    const std::function<sim::BoardConfig(const std::vector<uint64_t> &)> &board_at,
    const SweepRun &run) {
  size_t points = plan.Points();
  size_t first = run.shard.First(points), end = run.shard.End(points);
  // A value the board refuses stops the sweep before it starts: both ends of every run of
  // consecutive values are checked (the checks are ranges), with the other keys at their first.
  for (size_t k = 0; k < plan.axes.size(); ++k) {
    const std::vector<uint64_t> &axis = plan.axes[k].values;
    for (size_t i = 0; i < axis.size(); ++i) {
      bool run_starts = i == 0 || axis[i - 1] + 1 != axis[i];
      bool run_ends = i + 1 == axis.size() || axis[i] + 1 != axis[i + 1];
      if (!run_starts && !run_ends) continue;
      std::vector<uint64_t> values = plan.ValuesAt(0);
      values[k] = axis[i];
      board_at(values);
    }
  }

  // Boards with the same outcome share a row, in the order of their first board. Outcomes are
  // long texts that share most of their bytes: hashed once each, not compared along a tree. They
  // are grouped as the workers hand them in, so that reading the new ones runs beside the boots.
  struct Group {
    json outcome;
    std::vector<size_t> boards;
  };
  std::vector<Group> groups;
  std::unordered_map<std::string, size_t> group_of;
  auto add = [&](size_t i, std::string outcome) {
    auto [at, fresh] = group_of.try_emplace(std::move(outcome), groups.size());
    if (fresh) groups.push_back({json::parse(at->first), {}});
    groups[at->second].boards.push_back(i);
  };
  WorkerPool pool;
  pool.jobs = run.jobs;
  pool.isolate = static_cast<bool>(run.images);
  if (run.progress) pool.progress = DrawProgress;
  pool.counts = run.counts;
  // A pointer into the report needs the report, whole.
  bool pointers = std::any_of(run.show.begin(), run.show.end(), IsPointer);
  sim::RunOptions options{
      .trace = false, .detail = pointers, .report = pointers, .images = run.images};
  try {
    RunInWorkers(
        first, end,
        [&](size_t i) {
          return sim::JsonText(
              OutcomeOf(sim::RunBoard(board_at(plan.ValuesAt(i)), options), run.show));
        },
        add, pool);
  } catch (const WorkerError &e) {
    if (!e.item) throw;
    // The emulator library gave up on the images of this board and took its worker with it.
    if (run.images && e.killed)
      throw SweepFinding(fmt::format("the board at {}: the emulator gave up on the images: {}",
                                     plan.PointText(*e.item), e.what()));
    throw SweepError(
        fmt::format("the board at {} cannot be run: {}", plan.PointText(*e.item), e.what()));
  }

  // The workers hand boards in out of order: each group's boards, and the groups by their first.
  for (Group &g : groups) std::sort(g.boards.begin(), g.boards.end());
  std::sort(groups.begin(), groups.end(),
            [](const Group &a, const Group &b) { return a.boards.front() < b.boards.front(); });
  json rows = json::array();
  for (Group &g : groups) {
    json points = json::array();
    for (size_t i : g.boards) points.push_back(plan.ValuesAt(i));
    rows.push_back({{"outcome", std::move(g.outcome)},
                    {"boards", g.boards.size()},
                    {"points", std::move(points)}});
  }
  json summary = {
      {"board", board_name}, {"sweep", SweepJson(plan)}, {"boards", points}, {"show", run.show}};
  summary["outcomes"] = std::move(rows);
  if (run.shard.count > 1)
    summary["shard"] = {
        {"index", run.shard.index}, {"of", run.shard.count}, {"first", first}, {"end", end}};
  return summary;
}

// The checks build on each other: first the shape of the files, then that they agree, then that
// they match the sweep, then that the shards are complete. Only after that are the outcomes
// joined, so the joining code reads fields without testing them again.
nlohmann::json MergeSweeps(const std::vector<nlohmann::json> &shards) {
  if (shards.empty()) throw SweepError("--merge: no shard summaries given");
  for (const json &s : shards)
    if (!s.is_object() || !s.contains("outcomes") || !s["outcomes"].is_array())
      throw SweepError("--merge: a file given is not the summary of a sweep (--sweep --json)");
  const json &first = shards.front();
  // The first summary is also compared with itself, so a field it lacks is reported before
  // first[field] is read for the others.
  for (const json &s : shards)
    for (const char *field : {"board", "sweep", "boards", "show"})
      if (!s.contains(field) || s[field] != first[field])
        throw SweepError(fmt::format(
            "--merge: the summaries are not of one sweep (their \"{}\" differ)", field));

  CheckFingerprints(shards);

  // Nothing is sized from what the shards say before it is checked against the sweep itself.
  CheckBoardAndShow(first);
  SweepPlan plan = PlanOf(first);
  size_t points = plan.Points();
  if (!first["boards"].is_number_unsigned() || first["boards"].get<uint64_t>() != points)
    throw SweepError(fmt::format("--merge: the shards claim {} boards, their sweep {} has {}",
                                 sim::JsonText(first["boards"]), plan.Describe(), points));
  uint64_t count = ShardOf(first).of;
  std::map<uint64_t, const json *> by_index;
  for (const json &s : shards) {
    ShardNumbers shard = ShardOf(s);
    if (shard.of != count)
      throw SweepError(fmt::format("--merge: a summary of shard {}/{} among shards of {}",
                                   shard.index, shard.of, count));
    if (shard.index == 0 || shard.index > count)
      throw SweepError(fmt::format("--merge: shard {}/{} does not exist", shard.index, shard.of));
    // The map also sorts the shards by index, and the merge below walks them in that order
    // whatever the order of the files.
    if (!by_index.emplace(shard.index, &s).second)
      throw SweepError(fmt::format("--merge: shard {}/{} is given twice", shard.index, count));
  }
  // Each shard given once: the first index not among them is at most one past their number.
  for (uint64_t k = 1; k <= count; ++k)
    if (!by_index.count(k))
      throw SweepError(fmt::format("--merge: shard {}/{} is missing", k, count));

  std::vector<std::map<uint64_t, size_t>> positions(plan.axes.size());
  for (size_t k = 0; k < plan.axes.size(); ++k)
    for (size_t i = 0; i < plan.axes[k].values.size(); ++i)
      positions[k][plan.axes[k].values[i]] = i;
  // Every point of the sweep exactly once, each in the shard that runs it.
  std::vector<bool> seen(points);
  std::vector<const json *> in_order;
  for (const auto &[index, s] : by_index) {
    in_order.push_back(s);
    // The casts lose nothing: all shards from 1 to count were found above, so count is no larger
    // than the number of summaries given. The slice comes from the same First and End that
    // RunSweep uses.
    Shard range{static_cast<unsigned>(index), static_cast<unsigned>(count)};
    for (const auto &g : s->at("outcomes")) {
      if (!g.is_object() || !g.contains("outcome") || !g.contains("points") ||
          !g["points"].is_array() || g["points"].empty())
        throw SweepError(fmt::format(
            "--merge: shard {}/{} has an outcome without its outcome or boards", index, count));
      if (!IsOutcome(g["outcome"], first["show"]))
        throw SweepError(
            fmt::format("--merge: shard {}/{} has an outcome a sweep does not write: {}", index,
                        count, Brief(g["outcome"])));
      for (const auto &p : g["points"]) {
        size_t i = IndexOf(plan, positions, p);
        if (i < range.First(points) || i >= range.End(points))
          throw SweepError(fmt::format("--merge: shard {}/{} holds {}, a point of another shard",
                                       index, count, sim::JsonText(p)));
        if (seen[i])
          throw SweepError(fmt::format("--merge: {} is in the shards twice", sim::JsonText(p)));
        seen[i] = true;
      }
    }
  }
  for (size_t i = 0; i < points; ++i)
    if (!seen[i])
      throw SweepError(fmt::format("--merge: no shard holds the board at {}", plan.PointText(i)));

  std::map<std::string, size_t> group_of;
  std::vector<json> groups;
  std::vector<size_t> first_point;
  for (const json *s : in_order)
    for (const auto &g : s->at("outcomes")) {
      // Groups by the same JSON text as RunSweep, so an outcome found in several shards becomes
      // one group.
      auto [at, fresh] = group_of.try_emplace(sim::JsonText(g.at("outcome")), groups.size());
      if (fresh) {
        groups.push_back({{"outcome", g["outcome"]}, {"boards", 0}, {"points", json::array()}});
        // RunSweep appends points in rising order, so the first one listed stands for the group's
        // first board.
        first_point.push_back(IndexOf(plan, positions, g.at("points").at(0)));
      }
      json &group = groups[at->second];
      for (const auto &p : g.at("points")) group["points"].push_back(p);
      // Counted from the points, which were checked above. The "boards" number inside a shard's
      // group is not read.
      group["boards"] = group["points"].size();
    }
  std::vector<size_t> order(groups.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // No point occurs twice, so no two groups tie, and the rows come out in the order an unsplit
  // sweep would give.
  std::sort(order.begin(), order.end(),
            [&](size_t a, size_t b) { return first_point[a] < first_point[b]; });
  // The result has no "shard", which marks it as a whole sweep to ShardOf and RenderSweep. It
  // keeps the fingerprint, so it passes CheckFingerprints if it is given to a merge itself.
  json merged = {{"board", first["board"]},
                 {"sweep", first["sweep"]},
                 {"boards", first["boards"]},
                 {"show", first["show"]},
                 {"fingerprint", first["fingerprint"]},
                 {"outcomes", json::array()}};
  for (size_t i : order) merged["outcomes"].push_back(std::move(groups[i]));
  return merged;
}

namespace {

// An outcome's MACs by LAN port ("1=3c:ec:ef:10:20:30 2=..."), or as a plain list where the
// outcome was stored that way.
std::string MacsText(const json &o) {
  std::string text;
  const json &macs = o["macs"];
  for (const auto &[port, mac] : macs.items()) {
    if (!text.empty()) text += ' ';
    if (macs.is_object()) text += port + "=";
    text += mac.get<std::string>();
  }
  return text.empty() ? std::string("none") : text;
}

}  // namespace

std::string OutcomeBoardsText(const nlohmann::json &summary, size_t group) {
  return BoardsText(PlanOf(summary), summary.at("outcomes").at(group).at("points"));
}

std::string RenderSweep(const nlohmann::json &summary) {
  SweepPlan plan = PlanOf(summary);
  const json &groups = summary.at("outcomes");
  size_t boards = 0;
  for (const auto &g : groups) boards += g.at("boards").get<size_t>();
  std::string out = fmt::format("sweep of {} on {}: {} boards", plan.Describe(),
                                summary.at("board").get<std::string>(), boards);
  if (summary.contains("shard"))
    out += fmt::format(" (shard {}/{} of {})", summary["shard"]["index"].get<unsigned>(),
                       summary["shard"]["of"].get<unsigned>(), summary.at("boards").get<size_t>());
  out += fmt::format(", {} outcome{}\n", groups.size(), groups.size() == 1 ? "" : "s");

  std::vector<Column> columns;
  auto column = [&](std::string title, bool right, auto cell) {
    Column c{std::move(title), right, {}};
    for (const auto &g : groups) c.cells.push_back(cell(g.at("outcome")));
    columns.push_back(std::move(c));
  };
  for (const auto &field : summary.at("show")) {
    std::string name = field.get<std::string>();
    if (name == "tokens") {
      // A column for each token that differs between outcomes; the others are listed once.
      struct Seen {
        std::set<std::string> values;
        size_t outcomes = 0;  // how many outcomes have the token at all
      };
      std::map<unsigned, Seen> seen;
      for (const auto &g : groups)
        for (const auto &[token, value] : g["outcome"]["tokens"].items()) {
          Seen &s = seen[std::stoul(token)];
          s.values.insert(TokenText(value));
          ++s.outcomes;
        }
      std::string same;
      for (const auto &[token, s] : seen) {
        const std::set<std::string> &set = s.values;
        if (set.size() == 1 && s.outcomes == groups.size()) {
          same += fmt::format(" {}={}", token, *set.begin());
          continue;
        }
        column(fmt::format("t{}", token), true, [&](const json &o) {
          const json &tokens = o["tokens"];
          return tokens.contains(std::to_string(token)) ? TokenText(tokens[std::to_string(token)])
                                                        : std::string("-");
        });
      }
      if (!same.empty()) out += fmt::format("tokens the same in every outcome:{}\n", same);
    } else if (name == "halt") {
      column("boots", true, [](const json &o) { return sim::JsonText(o["halt"]["boots"]); });
      column("ended by", false, [](const json &o) {
        std::string detail = o["halt"]["detail"].get<std::string>();
        return o["halt"]["ended_by"].get<std::string>() +
               (detail.empty() ? "" : " (" + detail + ")");
      });
      column("halt codes", false, [](const json &o) { return Join(o["halt"]["codes"]); });
    } else if (name == "smbios") {
      column("SMBIOS", true, [](const json &o) { return sim::JsonText(o["smbios"]); });
    } else if (name == "macs") {
      // Like the tokens: MACs that every outcome shares are listed once, above the table.
      bool same = std::all_of(groups.begin(), groups.end(), [&](const json &g) {
        return g["outcome"]["macs"] == groups.front()["outcome"]["macs"];
      });
      if (same && groups.size() > 1)
        out += fmt::format("MACs the same in every outcome: {}\n",
                           MacsText(groups.front()["outcome"]));
      else
        column("MACs by LAN port", false, MacsText);
    } else if (name == "suppressed") {
      column("suppressed questions", false, [](const json &o) { return Join(o["suppressed"]); });
    } else if (IsPointer(name)) {
      column(name, false, [&](const json &o) {
        return o[name].is_string() ? o[name].get<std::string>() : sim::JsonText(o[name]);
      });
    } else if (name == "warnings") {
      column("warnings", false, [](const json &o) {
        return o["warnings"].empty() ? std::string("-") : Join(o["warnings"]);
      });
    }
  }
  column("boards", true, [](const json &) { return std::string(); });
  column("values", false, [](const json &) { return std::string(); });
  for (size_t i = 0; i < groups.size(); ++i) {
    columns[columns.size() - 2].cells[i] = std::to_string(groups[i].at("boards").get<size_t>());
    columns.back().cells[i] = BoardsText(plan, groups[i].at("points"));
  }
  out += "\n" + RenderTable(columns);
  return out;
}

}  // namespace boardsim
