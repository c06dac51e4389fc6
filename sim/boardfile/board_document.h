// A board as its TOML: the board file merged over the boards it starts from (base = "default" or
// a path), with values set at dotted keys on top (--set, sweeps). Build() reads the result into a
// BoardConfig with every check of a board file, so a value set here is checked, and its errors
// worded, exactly as in a file.
//
// Merging: tables merge key by key, the later layer winning; any other value, arrays included,
// replaces the earlier one. Keys of number-keyed tables ([tokens], [cpu.msrs], ...) compare by
// value, so "0x1BD" replaces 445. A table whose keys are indexes patches the elements of an
// array of tables: [pcie.functions.3] (or --set pcie.functions.3.bar0=...) changes function 3,
// and [pcie.functions."43:00.1"] the function at that address.
#pragma once

#include <toml++/toml.h>

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/boardfile/board_config.h"
#include "sim/boardfile/board_toml.h"

namespace sim {

// The schema's key at a dotted key ("i2c.input_a", "pcie.functions.3.bar0"); throws
// BoardFileError, from origin, when board files have no such key.
const SchemaKey *BoardKeyAt(std::string_view key, const std::string &origin);

class BoardDocument {
 public:
  // The board built into the tool.
  static BoardDocument Default();
  // A board file's text; a base path in it is taken relative to source's directory.
  static BoardDocument Parse(std::string_view text, const std::string &source);
  // Reads a board file: refused with the reason when it is a directory, empty, unreadable or
  // larger than kMaxBoardFileBytes.
  static BoardDocument Load(const std::string &path);

  // "KEY=VALUE", as --set gives it; errors name the option.
  void Assign(std::string_view assignment);
  // Sets the value at a dotted key: "tokens.1", "i2c.input_a", "pcie.functions.3.bar0" (or
  // "pcie.functions[3].bar0"). value is TOML ("0x10", "[0x0A]", "\"text\""); a bare word that is
  // not TOML counts as a string. origin names the setting in error messages. Tables on the way are
  // created; an index names an existing element of an array of tables.
  void Set(std::string_view key, std::string_view value, const std::string &origin);

  // The board with every check; throws BoardFileError.
  BoardConfig Build() const;

  const toml::table &Root() const { return root_; }
  // The resolved board, one value per line with where it came from ("file:line", the --set, or
  // "default" for a key the board leaves at the schema's default), as git config --list
  // --show-origin lists a configuration.
  std::string ShowOrigins() const;
  // The resolved board as a board file that reads back to the same board: base = "empty" and
  // every table as the files and settings left it.
  std::string ResolvedToml() const;
  // What reading the files noticed that is allowed but rarely meant ("file:line: ..."): an array
  // of tables that replaces all of the base's.
  const std::vector<std::string> &Notes() const { return notes_; }
  const std::string &Source() const { return source_; }

 private:
  static BoardDocument FromText(std::string_view text, const std::string &source,
                                std::vector<std::string> &chain);
  static BoardDocument FromFile(const std::string &path, std::vector<std::string> &chain);
  void SetValue(std::string_view key, std::string_view value, const std::string &origin);
  // Throws e again naming the --set that caused it, when one did.
  void BlameSetting(const BoardFileError &e) const;

  toml::table root_;
  std::string source_;
  std::vector<std::string> bases_;     // as written, nearest first
  std::vector<std::string> settings_;  // KEY=VALUE, in the order given
  std::vector<std::string> notes_;
  std::optional<toml::table> before_settings_;  // the board as its files left it
  // What Build read of the costliest tables last: a sweep's boards mostly share them.
  mutable TablesRead tables_read_;
};

// Reads a board file whole, with the checks of BoardDocument::Load.
std::string ReadBoardFileText(const std::string &path);

}  // namespace sim
