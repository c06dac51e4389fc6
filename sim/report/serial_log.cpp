#include "sim/report/serial_log.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sim/report/report_text.h"

namespace sim {

namespace {

using nlohmann::json;

std::string Stamp(uint64_t ns) {
  // Nanoseconds are cut to microseconds, not rounded: 1234567890 gives "[    1.234567] ".
  return fmt::format("[{:5}.{:06}] ", ns / 1000000000, ns / 1000 % 1000000);
}

std::string Separator(const json &boot) {
  uint64_t ns = boot["virtual_time_ns"];
  return fmt::format("==== boot {}: {} after {}.{:06} s ====\n", boot["index"].get<unsigned>(),
                     BootEndText(boot["end"]), ns / 1000000000, ns / 1000 % 1000000);
}

// Each line with the time its first byte was sent; an unfinished last line is ended, so that
// the next boot's separator starts a line of its own.
std::string StampedLines(const std::string &console, const json &starts) {
  std::string out;
  size_t line = 0;
  for (size_t at = 0; at < console.size(); ++line) {
    size_t end = console.find('\n', at);
    // The end lies past the newline, so the copied piece includes it and the next search starts on
    // a new line.
    end = end == std::string::npos ? console.size() : end + 1;
    // Lines beyond the recorded start times are stamped zero.
    uint64_t ns = line < starts.size() ? starts[line].get<uint64_t>() : 0;
    out += Stamp(ns) + console.substr(at, end - at);
    at = end;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::string SerialLog(const json &report, bool timestamps) {
  std::string out;
  for (const auto &boot : report["boots"]) {
    const json debug = boot.value("debug", json::object());
    std::string console = debug.value("serial_console", std::string());
    if (!timestamps) {
      // Nothing is inserted between boots here, so an unfinished line runs into the next boot's
      // text.
      out += console;
      continue;
    }
    out += Separator(boot);
    out += StampedLines(console, debug.value("serial_line_start_ns", json::array()));
  }
  return out;
}

}  // namespace sim
