// gdb's `monitor` commands (the qRcmd packet): what the board knows about the boot that gdb has
// no packet for. The stub answers them from a view of the board that whoever runs the boot
// gives it; each command is a line of this file's table.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

namespace sim::cpu {

struct GdbMonitorView {
  std::function<std::string()> phase;   // the boot's phase and its virtual time
  std::function<std::string()> tokens;  // each token's value now, a line each
  std::function<std::string()> boot;    // which boot of the run, and why the run got there
  std::function<std::string()> calls;   // the shadow call stack, a frame a line
  // Stops the processor before the instruction at this position when it gets there; the text
  // says so, or why not.
  std::function<std::string(uint64_t position)> stop_at;
  uint64_t icount = 0;         // instructions since power-on: the position reverse execution uses
  uint64_t history_start = 0;  // the first position reverse execution goes back to
};

// The text of `monitor COMMAND`, each line ending with a newline. An empty or unknown command
// lists the commands.
std::string GdbMonitor(std::string_view command, const GdbMonitorView &view);

}  // namespace sim::cpu
