// A record of what happened during a boot: hardware accesses, service calls and events, each
// stamped with the virtual time. The report, the tests and the Chrome/Perfetto trace read it.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace sim {

struct TraceEvent {
  uint64_t ns;
  std::string category;  // "io", "mmio", "msr", "pei", "dxe", "device", "phase", ...
  std::string text;
};

class Trace {
 public:
  // Busy loops can touch hardware millions of times; past the cap only the count grows.
  static constexpr size_t kCap = 200000;

  // A trace that is off records nothing and formats nothing, only the count grows: a board run
  // whose trace nobody writes does not pay for the text of every access.
  void Enable(bool on) { enabled_ = on; }
  bool Enabled() const { return enabled_; }

  void Add(uint64_t ns, std::string category, std::string text) {
    ++total_;
    if (enabled_ && events_.size() < kCap)
      events_.push_back({ns, std::move(category), std::move(text)});
  }
  // Formats the text only when the event is kept.
  template <typename... A>
  void AddFormatted(uint64_t ns, const char *category, fmt::format_string<A...> format,
                    A &&...args) {
    ++total_;
    if (enabled_ && events_.size() < kCap)
      events_.push_back({ns, category, fmt::format(format, std::forward<A>(args)...)});
  }
  const std::vector<TraceEvent> &Events() const { return events_; }
  size_t Total() const { return total_; }
  std::vector<TraceEvent> Category(const std::string &category) const {
    std::vector<TraceEvent> out;
    for (const auto &e : events_)
      if (e.category == category) out.push_back(e);
    return out;
  }

 private:
  std::vector<TraceEvent> events_;
  size_t total_ = 0;
  bool enabled_ = true;
};

}  // namespace sim
