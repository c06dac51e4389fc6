// The built-in board (boards/default.toml) as the board-file reader builds it, written out as C++
// by the build (built_in_board_source.cpp): a run of the built-in board without settings takes
// it instead of parsing and building the board at every start.
#pragma once

#include "sim/boardfile/board_config.h"

namespace boardsim {

const sim::BoardConfig &BuiltInBoard();

}  // namespace boardsim
