// Board files (TOML) -> BoardConfig. Errors name the file, the line and the key.
#pragma once

#include <stdexcept>
#include <string>

#include "sim/boardfile/board_config.h"

namespace sim {

// A board file, a value set on the command line or a board it starts from that cannot be used.
// line (and column) are 0 where there is none: a file that cannot be read, a --set option.
class BoardFileError : public std::runtime_error {
 public:
  BoardFileError(const std::string &file, unsigned line, const std::string &key,
                 const std::string &message, unsigned column = 0);
  std::string file;
  unsigned line;
  unsigned column;
  std::string key;
  std::string message;
};

// Board files are read whole; anything larger is refused before it is parsed.
inline constexpr size_t kMaxBoardFileBytes = 1u << 20;

// The board built into the tool (boards/default.toml).
const char *DefaultBoardText();
inline constexpr const char *kDefaultBoardSource = "<embedded default board>";

BoardConfig ParseBoardText(const std::string &text, const std::string &source);
BoardConfig LoadBoardFile(const std::string &path);

}  // namespace sim
