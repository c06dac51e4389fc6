// boardsim print-board: the board as resolved (base, overlays, --set), each value with where it
// came from.
#include <fmt/format.h>

#include <iostream>

#include "sim/io/output_file.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/command.h"

namespace boardsim::print_board_command {

struct Options {
  BoardOptions board;
  bool legacy_flag = false;
};

int Run(const Options &o) {
  try {
    sim::BoardDocument board = o.board.Load();
    sim::BoardConfig config = board.Build();
    WarnOfAnEmptyBoard(o.board, config);
    std::cout << sim::PrintableText(board.ShowOrigins());
  } catch (const sim::BoardFileError &e) {
    return Fail(e.what());
  }
  return sim::kExitCompleted;
}

std::function<int()> Define(CLI::App &app) {
  auto o = std::make_shared<Options>();
  o->board.Add(app);
  app.add_flag("--print-board", o->legacy_flag,
               "the same as the command (as it was given before commands)");
  return [o] { return Run(*o); };
}

}  // namespace boardsim::print_board_command

namespace boardsim {
std::function<int()> DefinePrintBoard(CLI::App &app) {
  return print_board_command::Define(app);
}
}  // namespace boardsim
