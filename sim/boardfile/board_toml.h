// Typed, checked access to one table of a board file. Each subsystem's section parser reads its
// keys through this; the type and range of every key come from the board-file schema, so that a
// key is checked as it is documented. Every error names the file, the line and the full key, and
// keys that nothing reads are reported (with the nearest known key) instead of silently ignored.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/boardfile/board_file.h"
#include "sim/boardfile/board_schema.h"

namespace sim {

class TomlSection {
 public:
  // file names the board where a node carries no source of its own (tables made by --set).
  TomlSection(const toml::table &table, std::string path, std::string file,
              const SchemaTable &schema);

  bool Has(const std::string &key) const;
  bool IsInteger(const std::string &key) const;
  bool IsTable(const std::string &key) const;
  bool IsArray(const std::string &key) const;
  // Range from the schema; max narrows it further where it depends on another key.
  uint64_t Integer(const std::string &key, uint64_t fallback, uint64_t max = UINT64_MAX);
  // A key the schema marks as required.
  uint64_t RequiredInteger(const std::string &key);
  bool Bool(const std::string &key, bool fallback);
  std::string String(const std::string &key, const std::string &fallback);
  // One of the key's choices; an unknown one is refused with the nearest and the list of all.
  std::string Choice(const std::string &key, const std::string &fallback);
  // Names, each one of the key's choices.
  std::vector<std::string> Names(const std::string &key, const std::vector<std::string> &fallback);
  std::vector<uint8_t> Bytes(const std::string &key);  // array of integers 0..255, or a hex string
  TomlSection Table(const std::string &key);
  std::vector<TomlSection> Tables(const std::string &key);  // array of tables
  // Every key of this table, for tables keyed by name.
  std::vector<std::string> Keys() const;
  // The keys of a table keyed by number ("445", "0x1BD"), each with its number, in key order;
  // what names the numbers in errors ("token numbers"). Two keys naming one number are an error.
  std::vector<std::pair<uint64_t, std::string>> NumberKeys(const std::string &what) const;

  // Fails on the first key that no accessor has read.
  void RejectUnknownKeys() const;
  [[noreturn]] void Fail(const std::string &key, const std::string &message) const;
  const std::string &Path() const { return path_; }
  const std::string &File() const { return file_; }
  // The line of a key in its file (0 when it has none).
  unsigned LineOf(const std::string &key) const;

 private:
  const toml::node *Node(const std::string &key) const;
  // The schema's description of a key; reading a key the schema does not describe is a
  // programming error.
  const SchemaKey &SchemaKeyOf(const std::string &key) const;
  [[noreturn]] void FailAt(const toml::node &node, const std::string &key,
                           const std::string &message) const;
  std::string Full(const std::string &key) const { return path_.empty() ? key : path_ + "." + key; }

  const toml::table &table_;
  std::string path_;
  std::string file_;
  const SchemaTable &schema_;
  mutable std::set<std::string> read_;
};

// "unknown name "x"; did you mean "y"? (one of "a", "b", ...)", for names among choices.
std::string UnknownNameMessage(const std::string &name, const std::vector<std::string> &choices);

// Parses an unsigned integer written as TOML writes one ("445", "0x1BD", "0o17", "0b101",
// "1_000"), for keys like token numbers and integers given as strings. No sign, no blanks.
uint64_t ParseNumberText(const std::string &text, bool *ok);

// Tables whose keys are numbers ("tokens", "cpu.msrs", "hob.heap_buffer[].u8"): two keys naming
// one number are the same key.
bool IsNumberKeyedTable(const std::string &schema_path);

// The board a build read last, and the top-level tables changed since: a board built over and
// over with a few keys changed (a sweep) reads again only the tables those keys are in.
struct TablesRead {
  std::optional<BoardConfig> last;
  std::set<std::string> changed;
};

// The merged TOML of a board -> BoardConfig, with every check. With reads, a table not changed
// since the last build is taken as read then, and the board read now is kept there.
BoardConfig BuildBoardConfig(const toml::table &root, const std::string &source,
                             TablesRead *reads = nullptr);

// One top-level table of a board file: what it may hold and how it becomes part of BoardConfig.
struct BoardSection {
  const SchemaTable &(*schema)();
  void (*parse)(TomlSection &section, BoardConfig &config);
};

}  // namespace sim
