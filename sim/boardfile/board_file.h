// Board files (TOML) -> BoardConfig. Errors name the file, the line and the key.
#pragma once

#include <stdexcept>
#include <string>

#include "sim/boardfile/board_config.h"

namespace sim {

class BoardFileError : public std::runtime_error {
 public:
  BoardFileError(const std::string &file, unsigned line, const std::string &key,
                 const std::string &message);
  std::string file;
  unsigned line;
  std::string key;
};

BoardConfig ParseBoardText(const std::string &text, const std::string &source);
BoardConfig LoadBoardFile(const std::string &path);

}  // namespace sim
