#include "sim/cpu/gdb_monitor.h"

#include <fmt/format.h>

#include <charconv>

namespace sim::cpu {

namespace {

std::string Call(const std::function<std::string()> &f) {
  return f ? f() : "the board gives nothing for this here\n";
}

struct MonitorCommand {
  const char *name;
  const char *meaning;
  std::string (*run)(const GdbMonitorView &view, std::string_view args);
};

std::string Help(const GdbMonitorView &, std::string_view);

std::string StopAt(const GdbMonitorView &v, std::string_view args) {
  uint64_t position = 0;
  auto [end, error] = std::from_chars(args.data(), args.data() + args.size(), position);
  if (args.empty() || error != std::errc{} || end != args.data() + args.size())
    return "monitor stop-at POSITION: POSITION is a number of instructions since power-on (monitor "
           "icount)\n";
  return v.stop_at ? v.stop_at(position) : "the board gives nothing for this here\n";
}

constexpr MonitorCommand kCommands[] = {
    {"help", "these commands", &Help},
    {"phase", "the boot's phase and its virtual time",
     [](const GdbMonitorView &v, std::string_view) { return Call(v.phase); }},
    {"tokens", "every configuration token's value now",
     [](const GdbMonitorView &v, std::string_view) { return Call(v.tokens); }},
    {"icount",
     "instructions run since power-on: the position reverse execution goes back by, and how far "
     "back it goes",
     [](const GdbMonitorView &v, std::string_view) {
       return fmt::format("{} instructions since power-on; reverse execution goes back to {}\n",
                          v.icount, v.history_start);
     }},
    {"boot", "which boot of the run this is",
     [](const GdbMonitorView &v, std::string_view) { return Call(v.boot); }},
    {"calls",
     "the calls the processor made and has not returned from, innermost first (the shadow call "
     "stack: what bt must show)",
     [](const GdbMonitorView &v, std::string_view) { return Call(v.calls); }},
    {"stop-at",
     "N: stop before the instruction at position N, a position ahead (monitor icount tells where "
     "the processor stands)",
     &StopAt},
};

std::string Help(const GdbMonitorView &, std::string_view) {
  std::string out = "monitor commands of the virtual board:\n";
  for (const MonitorCommand &c : kCommands) out += fmt::format("  {:<8} {}\n", c.name, c.meaning);
  return out;
}

}  // namespace

std::string GdbMonitor(std::string_view command, const GdbMonitorView &view) {
  while (!command.empty() && command.back() == ' ') command.remove_suffix(1);
  while (!command.empty() && command.front() == ' ') command.remove_prefix(1);
  std::string_view name = command.substr(0, command.find(' '));
  std::string_view args = name.size() < command.size() ? command.substr(name.size() + 1) : "";
  while (!args.empty() && args.front() == ' ') args.remove_prefix(1);
  for (const MonitorCommand &c : kCommands)
    if (name == c.name) return c.run(view, args);
  std::string out;
  if (!command.empty()) out = fmt::format("no monitor command \"{}\"\n", command);
  return out + Help(view, "");
}

}  // namespace sim::cpu
