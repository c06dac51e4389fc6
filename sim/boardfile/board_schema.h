// What a board file may hold: every table and key with its type, range, default and meaning,
// written once. The section parsers take each key's type and range from here, --set checks its
// dotted keys against it, `boardsim --describe` prints it and boards/README.md is generated from
// it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

enum class KeyType {
  kInteger,  // a TOML integer, or its text ("0x1C"), from min to max
  kBool,
  kString,  // any text
  kChoice,  // one of choices()
  kBytes,   // an array of integers 0..255, or hex text ("66 55 44"); up to max bytes
  kNames,   // an array of strings, each one of choices()
  kMac,     // six hex octets, "00:11:22:33:44:55"
  kGuid,    // a known name or 8-4-4-4-12 text
  kTable,   // a table with keys of its own (table)
  kTables,  // an array of tables with keys of their own (table)
};

struct SchemaTable;

struct SchemaKey {
  std::string_view name = {};
  KeyType type = KeyType::kInteger;
  std::string_view meaning = {};
  // The default as a board file would write it ("8", "\"ready\""); empty when there is none.
  // Text in parentheses describes a default that depends on other keys.
  std::string_view fallback = {};
  uint64_t min = 0;
  uint64_t max = UINT64_MAX;
  std::vector<std::string> (*choices)() = nullptr;
  const SchemaTable *table = nullptr;
  bool required = false;
  // The range in words where min..max does not say it ("as wide as the token").
  std::string_view range = {};
};

// A table of a board file. Tables keyed by number or name ([tokens], [faults.services]) describe
// their keys in `map_key` and every value in `map_value` instead of listing keys.
struct SchemaTable {
  std::string_view path = {};  // "pcie", "pcie.functions[]" for the elements of an array of tables
  std::string_view title = {};
  std::string_view meaning = {};
  std::vector<SchemaKey> keys = {};
  std::optional<SchemaKey> map_key = {};
  std::optional<SchemaKey> map_value = {};
  std::string_view example = {};  // TOML, shown in the documentation
};

// The whole board file: its top-level keys (base) and one table per subsystem, in report order.
const SchemaTable &BoardSchema();

const SchemaKey *FindKey(const SchemaTable &table, std::string_view name);
// The name among candidates nearest to name (by edit distance), when one is near enough to be a
// likely misspelling.
std::optional<std::string> NearestName(std::string_view name,
                                       const std::vector<std::string> &candidates);
std::vector<std::string> KeyNames(const SchemaTable &table);
// "integer 0..0xFF", "\"ready\" | \"never\"", "array of bytes", as the documentation shows a type.
std::string TypeText(const SchemaKey &key);

// The schema as text (--describe) and as boards/README.md (--describe --markdown). section, when
// given, limits the text to that table and the tables inside it; empty when there is no such
// table.
std::string DescribeBoardSchema(std::string_view section = {});
std::string BoardSchemaMarkdown();

}  // namespace sim
