// boardsim print-board: the board as resolved (base, overlays, --set), each value with where it
// came from; with --toml, as a board file that reads back to the same board.
#include <fmt/format.h>

#include <iostream>

#include "sim/io/output_file.h"
#include "sim/report/run_summary.h"
#include "tools/boardsim/command.h"

namespace boardsim::print_board_command {

struct Options {
  BoardOptions board;
  bool toml = false;
  bool legacy_flag = false;
};

int Run(const Options &o) {
  try {
    sim::BoardDocument board = o.board.Load();
    sim::BoardConfig config = board.Build();
    WarnOfAnEmptyBoard(o.board, config);
    std::cout << sim::PrintableText(o.toml ? board.ResolvedToml() : board.ShowOrigins());
  } catch (const sim::BoardFileError &e) {
    return Fail(e.what());
  }
  return sim::kExitCompleted;
}

std::function<int()> Define(CLI::App &app) {
  auto o = std::make_shared<Options>();
  o->board.Add(app);
  app.add_flag("--toml", o->toml,
               "print the board as a board file (TOML) that reads back to the same board, in "
               "place of the values and where each came from");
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
