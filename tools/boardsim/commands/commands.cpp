/*
 * Gathers the tool's commands into one table and hands it out as a read-only span. Each entry
 * pairs a name and a summary with the function that adds the command's options and returns what
 * runs it; nothing is parsed or run here.
 */
#include "tools/boardsim/command.h"

namespace boardsim {

std::function<int()> DefineBoot(CLI::App &app);
std::function<int()> DefineSweep(CLI::App &app);
std::function<int()> DefineMerge(CLI::App &app);
std::function<int()> DefineFaultSweep(CLI::App &app);
std::function<int()> DefineDiff(CLI::App &app);
std::function<int()> DefineDescribe(CLI::App &app);
std::function<int()> DefinePrintBoard(CLI::App &app);

namespace {

// boot stays first, since a bare boardsim runs the first entry. The table has static storage, so
// the span Commands() returns stays valid for the whole run.
constexpr Command kCommands[] = {
    {"boot", "boot the board once, across its resets, and report (what a bare boardsim does)",
     &DefineBoot},
    {"sweep", "boot the board once for every value of integer keys and group the boards by outcome",
     &DefineSweep},
    {"merge", "join the JSON summaries of a sweep's or a fault sweep's shards", &DefineMerge},
    {"fault-sweep",
     "boot once per call of a service the modules make, that call failing, and count what breaks",
     &DefineFaultSweep},
    {"diff", "compare two reports, every difference as a JSON pointer", &DefineDiff},
    {"describe", "print every table and key a board file may hold", &DefineDescribe},
    {"print-board", "print the board as resolved, each value with where it came from",
     &DefinePrintBoard},
};

}  // namespace

std::span<const Command> Commands() {
  return kCommands;
}

}  // namespace boardsim
