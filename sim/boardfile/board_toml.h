// Typed, checked access to one table of a board file. Each subsystem's section parser reads its
// keys through this, so that every error names the file, the line and the full key, and keys
// that nothing reads are reported instead of silently ignored.
#pragma once

#include <toml++/toml.h>

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "sim/boardfile/board_file.h"

namespace sim {

class TomlSection {
 public:
  // file names the board where a node carries no source of its own (tables made by --set).
  TomlSection(const toml::table &table, std::string path, std::string file);

  bool Has(const std::string &key) const;
  bool IsInteger(const std::string &key) const;
  uint64_t Integer(const std::string &key, uint64_t fallback, uint64_t max = UINT64_MAX);
  bool Bool(const std::string &key, bool fallback);
  std::string String(const std::string &key, const std::string &fallback);
  std::vector<std::string> Strings(const std::string &key,
                                   const std::vector<std::string> &fallback);
  std::vector<uint8_t> Bytes(const std::string &key);  // array of integers 0..255, or a hex string
  TomlSection Table(const std::string &key);
  std::vector<TomlSection> Tables(const std::string &key);  // array of tables
  // Every key of this table, for tables keyed by number or name.
  std::vector<std::string> Keys() const;
  // The keys of a table keyed by number ("445", "0x1BD"), each with its number, in key order.
  // what names the numbers in errors ("token numbers"); two keys naming one number are an error.
  std::vector<std::pair<uint64_t, std::string>> NumberKeys(const std::string &what,
                                                           uint64_t max) const;

  // Fails on the first key that no accessor has read.
  void RejectUnknownKeys() const;
  [[noreturn]] void Fail(const std::string &key, const std::string &message) const;
  const std::string &Path() const { return path_; }
  const std::string &File() const { return file_; }

 private:
  const toml::node *Node(const std::string &key) const;
  [[noreturn]] void FailAt(const toml::node &node, const std::string &key,
                           const std::string &message) const;
  std::string Full(const std::string &key) const { return path_.empty() ? key : path_ + "." + key; }

  const toml::table &table_;
  std::string path_;
  std::string file_;
  mutable std::set<std::string> read_;
};

// Parses an unsigned integer written as TOML writes one ("445", "0x1BD", "0o17", "0b101",
// "1_000"), for keys like token numbers and integers given as strings. No sign, no blanks.
uint64_t ParseNumberText(const std::string &text, bool *ok);

// Tables whose keys are numbers ("tokens", "cpu.msrs", "hob.heap_buffer[].u8"): two keys naming
// one number are the same key.
bool IsNumberKeyedTable(const std::string &schema_path);

// The merged TOML of a board -> BoardConfig, with every check.
BoardConfig BuildBoardConfig(const toml::table &root, const std::string &source);

}  // namespace sim
