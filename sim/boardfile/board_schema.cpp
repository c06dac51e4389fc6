#include "sim/boardfile/board_schema.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

namespace {

// The limit, not the value, picks the notation, so both ends of a range look alike: 10 is "10"
// when max is 64 but "0xA" when max is 255.
std::string Number(uint64_t v, uint64_t max) {
  return max <= 64 ? std::to_string(v) : fmt::format("0x{:X}", v);
}

// last_joint stands only before the final name: three names joined with " or " give "a", "b" or
// "c", and a single name gets no joint.
std::string Quoted(const std::vector<std::string> &names, const char *last_joint) {
  std::string out;
  for (size_t i = 0; i < names.size(); ++i) {
    if (i) out += i + 1 == names.size() ? last_joint : ", ";
    out += "\"" + names[i] + "\"";
  }
  return out;
}

// Edits from a to b, case ignored, an exchange of two neighbouring characters counting as one.
size_t EditDistance(std::string_view a, std::string_view b) {
  auto same = [](char x, char y) {
    // tolower is undefined for negative values other than EOF, hence the casts.
    return std::tolower(static_cast<unsigned char>(x)) ==
           std::tolower(static_cast<unsigned char>(y));
  };
  // d[i][j] is the distance between the first i characters of a and the first j of b; the extra
  // row and column stand for the empty prefix.
  std::vector<std::vector<size_t>> d(a.size() + 1, std::vector<size_t>(b.size() + 1));
  for (size_t i = 0; i <= a.size(); ++i) d[i][0] = i;
  for (size_t j = 0; j <= b.size(); ++j) d[0][j] = j;
  for (size_t i = 1; i <= a.size(); ++i)
    for (size_t j = 1; j <= b.size(); ++j) {
      d[i][j] = std::min(
          {d[i - 1][j] + 1, d[i][j - 1] + 1, d[i - 1][j - 1] + (same(a[i - 1], b[j - 1]) ? 0 : 1)});
      // "pice" against "pcie": at i = j = 3 the two middle letters cross, so the cost is d[1][1] +
      // 1 = 1 where two replacements would cost 2. The tests on i and j keep the indexes in range.
      if (i > 1 && j > 1 && same(a[i - 1], b[j - 2]) && same(a[i - 2], b[j - 1]))
        d[i][j] = std::min(d[i][j], d[i - 2][j - 2] + 1);
    }
  return d[a.size()][b.size()];
}

// The heading of a table as a board file writes it: [board], [[pcie.functions]],
// pcie.functions[].capabilities[] for arrays of inline tables.
std::string Heading(const SchemaTable &table, bool array) {
  std::string path(table.path);
  if (!array) return "[" + path + "]";
  // The double brackets already say "array", so the last "[]" goes; inner ones stay, and a[].b[]
  // becomes [[a[].b]].
  if (path.size() > 2 && path.substr(path.size() - 2) == "[]") path.resize(path.size() - 2);
  return "[[" + path + "]]";
}

struct Listed {
  const SchemaTable *table;
  bool array;
};

// Every table in documentation order: each table, then the tables inside it.
void Collect(const SchemaTable &table, bool array, std::vector<Listed> &out) {
  // Adding the table before descending puts a parent ahead of its children. The schema must be a
  // finite tree: a table that reached itself would recurse without end.
  out.push_back({&table, array});
  for (const auto &key : table.keys)
    if (key.table) Collect(*key.table, key.type == KeyType::kTables, out);
  // A table keyed by number or name describes its nested table in map_value, which the loop over
  // keys does not reach.
  if (table.map_value && table.map_value->table)
    Collect(*table.map_value->table, table.map_value->type == KeyType::kTables, out);
}

std::vector<Listed> AllTables() {
  std::vector<Listed> out;
  // The root is not listed itself, so the renderers print its plain keys separately.
  for (const auto &key : BoardSchema().keys)
    if (key.table) Collect(*key.table, key.type == KeyType::kTables, out);
  return out;
}

std::string DefaultText(const SchemaKey &key) {
  // A required key shows "required" even if it also has a fallback.
  if (key.required) return "required";
  return std::string(key.fallback);
}

std::vector<const SchemaKey *> Rows(const SchemaTable &table) {
  std::vector<const SchemaKey *> rows;
  if (table.map_key) rows.push_back(&*table.map_key);
  if (table.map_value) rows.push_back(&*table.map_value);
  for (const auto &key : table.keys) rows.push_back(&key);
  return rows;
}

std::string KeyCell(const SchemaTable &table, const SchemaKey &key) {
  // The value row is recognised by its address, not its name. A table with a map_key must
  // therefore have a map_value too, since it is dereferenced here.
  if (table.map_key && &key == &*table.map_value) return "(value)";
  return std::string(key.name);
}

std::string Escape(std::string text) {
  std::string out;
  // A bare | would end the Markdown table cell.
  for (char c : text) out += c == '|' ? std::string("\\|") : std::string(1, c);
  return out;
}

constexpr const char *kIntro = R"(# Board files

A board file is a TOML description of one virtual board. Every top-level table belongs to one
part of the board; unknown tables and keys are errors that name the file, the line and the key
(with the nearest known key when one is close), and so are values of the wrong type or outside
their range. `boards/default.toml` is built into `boardsim`; run another board with
`boardsim --board FILE`. A board file is at most 1 MiB.

A board file may start from another one and state only what differs:

```toml
base = "default"        # the built-in board; "empty" for nothing; or a path, relative to this file
[i2c]
input_b = [0x00]
```

Tables merge key by key and the later file wins; any other value, arrays included, replaces the
base's. Keys of number-keyed tables compare by value (`"0x1BD"` replaces `445`). A table keyed by
index patches elements of an array of tables: `[pcie.functions.3]` changes the fourth function,
and `[pcie.functions."43:00.1"]` the function at that address (bus:device.function, as lspci
writes it); `[[pcie.functions]]` in an overlay replaces every function of the base.
`boardsim --set KEY=VALUE` sets one dotted key on top, with the same checks and messages
(`--set tokens.1=0`, `--set 'i2c.input_a=[0x0A]'`, `--set pcie.functions.3.bar0=0xF4000000`,
`--set 'pcie.functions."43:00.1".id=0x15728086'`).

Integers may be written as TOML integers or as their text (`"0x1C"`); no floats, no signs.
Byte arrays take integers 0..255 or hex text (`"66 55 44"`).

This file is generated: `boardsim --describe --markdown > boards/README.md` (or
`make board-readme`); `make test` fails when it differs from what `boardsim` describes.
)";

}  // namespace

// Matches exactly, case included, and looks only at the listed keys, not at map_key or map_value.
// The result points into table.keys, so it lasts only as long as that vector is unchanged.
const SchemaKey *FindKey(const SchemaTable &table, std::string_view name) {
  for (const auto &key : table.keys)
    if (key.name == name) return &key;
  return nullptr;
}

std::vector<std::string> KeyNames(const SchemaTable &table) {
  std::vector<std::string> names;
  for (const auto &key : table.keys) names.emplace_back(key.name);
  return names;
}

std::optional<std::string> NearestName(std::string_view name,
                                       const std::vector<std::string> &candidates) {
  std::optional<std::string> best;
  size_t best_distance = 0;
  // Among equally near names, the one of the same length: a slip more often exchanges letters
  // than drops one.
  auto length_gap = [&](const std::string &c) {
    // The sizes are unsigned, so the smaller is taken from the larger to avoid wrapping.
    return c.size() > name.size() ? c.size() - name.size() : name.size() - c.size();
  };
  for (const auto &candidate : candidates) {
    size_t d = EditDistance(name, candidate);
    // Both comparisons are strict, so on a full tie the earlier candidate stays.
    if (!best || d < best_distance ||
        (d == best_distance && length_gap(candidate) < length_gap(*best))) {
      best = candidate;
      best_distance = d;
    }
  }
  // Near enough to be a slip of the keyboard: a third of the name may differ.
  if (!best || best_distance == 0 || best_distance > std::max<size_t>(2, name.size() / 3))
    return std::nullopt;
  // The limit is the larger of 2 and a third of the length: names of up to 8 characters allow 2
  // edits, a name of 12 allows 4.
  return best;
}

std::string TypeText(const SchemaKey &key) {
  switch (key.type) {
    case KeyType::kInteger:
      // A range in words takes precedence over min and max.
      if (!key.range.empty()) return fmt::format("integer ({})", key.range);
      if (key.min == 0 && key.max == UINT64_MAX) return "integer";
      // Zero is written plainly because Number would make it "0x0" beside a large max: 0 to 255
      // reads "integer 0..0xFF".
      return fmt::format("integer {}..{}", key.min == 0 ? "0" : Number(key.min, key.max),
                         Number(key.max, key.max));
    case KeyType::kBool:
      return "true or false";
    case KeyType::kString:
      return key.range.empty() ? "string" : fmt::format("string ({})", key.range);
    case KeyType::kChoice:
      // choices is called without a null test, so kChoice and kNames keys must set it; likewise
      // kTable and kTables keys must set table.
      return Quoted(key.choices(), " or ");
    case KeyType::kBytes:
      if (!key.range.empty()) return fmt::format("bytes ({})", key.range);
      // The 0xFFFF serves only to force hex, whatever the size: a max of 32 reads "at most 0x20".
      if (key.max != UINT64_MAX) return fmt::format("bytes, at most {}", Number(key.max, 0xFFFF));
      return "bytes";
    case KeyType::kNames:
      return "array of " + Quoted(key.choices(), ", ");
    case KeyType::kMac:
      return "MAC address \"00:11:22:33:44:55\"";
    case KeyType::kGuid:
      return "GUID: a known name or \"8-4-4-4-12\"";
    case KeyType::kTable:
      return "table [" + std::string(key.table->path) + "]";
    case KeyType::kTables:
      return "array of tables " + Heading(*key.table, true);
  }
  return "?";
}

std::string DescribeBoardSchema(std::string_view section) {
  std::string out;
  if (section.empty()) {
    out += "Board files (TOML). Top-level keys:\n";
    for (const auto &key : BoardSchema().keys)
      if (!key.table)
        out += fmt::format("  {} = {}\n      {}\n", key.name, TypeText(key), key.meaning);
  }
  bool any = false;
  for (const auto &[table, array] : AllTables()) {
    std::string path(table->path);
    // rfind at position 0 is a starts-with test. Requiring "." or "[]" after the section name lets
    // "pcie" take in "pcie.functions[]" but not a table whose name merely begins with those
    // letters.
    if (!section.empty() && path != section && path.rfind(std::string(section) + ".", 0) != 0 &&
        path.rfind(std::string(section) + "[]", 0) != 0)
      continue;
    any = true;
    out += fmt::format("\n{}: {}\n", Heading(*table, array), table->title);
    if (!table->meaning.empty()) out += "  " + std::string(table->meaning) + "\n";
    for (const SchemaKey *key : Rows(*table)) {
      std::string fallback = DefaultText(*key);
      out += fmt::format("  {} = {}{}\n      {}\n", KeyCell(*table, *key), TypeText(*key),
                         fallback.empty() ? "" : "; default " + fallback, key->meaning);
    }
  }
  // An empty result is how the caller learns that no table matched.
  return any ? out : std::string();
}

std::string BoardSchemaMarkdown() {
  std::string out = kIntro;
  out += "\n## Top-level keys\n\n| key | type | meaning |\n|---|---|---|\n";
  for (const auto &key : BoardSchema().keys)
    if (!key.table)
      out += fmt::format("| `{}` | {} | {} |\n", key.name, Escape(TypeText(key)),
                         Escape(std::string(key.meaning)));
  for (const auto &[table, array] : AllTables()) {
    bool nested = std::string_view(table->path).find('.') != std::string_view::npos;
    out += fmt::format("\n{} `{}`: {}\n\n", nested ? "###" : "##", Heading(*table, array),
                       table->title);
    // Trailing newlines are trimmed so that exactly one blank line separates the text from the
    // table below, which Markdown needs to recognise the table.
    std::string_view meaning = table->meaning;
    while (!meaning.empty() && meaning.back() == '\n') meaning.remove_suffix(1);
    if (!meaning.empty()) out += std::string(meaning) + "\n\n";
    out += "| key | type | default | meaning |\n|---|---|---|---|\n";
    for (const SchemaKey *key : Rows(*table)) {
      std::string fallback = DefaultText(*key);
      // Literal defaults as code; "required" and defaults described in words as text.
      bool literal = !fallback.empty() && !key->required && fallback.front() != '(';
      out += fmt::format("| `{}` | {} | {} | {} |\n", KeyCell(*table, *key), Escape(TypeText(*key)),
                         literal ? "`" + Escape(fallback) + "`" : Escape(fallback),
                         Escape(std::string(key->meaning)));
    }
    // The closing fence follows directly, so an example must end with its own newline.
    if (!table->example.empty()) out += "\n```toml\n" + std::string(table->example) + "```\n";
  }
  return out;
}

}  // namespace sim
