#include "trace_file.h"

namespace boardsim {

namespace {
double Us(uint64_t ns) { return static_cast<double>(ns) / 1000.0; }
}  // namespace

nlohmann::json ChromeTrace(const sim::RunResult &result) {
  nlohmann::json events = nlohmann::json::array();
  const auto &boots = result.report["boots"];
  for (size_t i = 0; i < boots.size(); ++i) {
    const auto &boot = boots[i];
    events.push_back({{"name", "thread_name"}, {"ph", "M"}, {"pid", 1}, {"tid", i},
                      {"args", {{"name", "boot " + std::to_string(i)}}}});
    for (const auto &phase : boot.value("phases", nlohmann::json::array())) {
      uint64_t start = phase["start_ns"];
      uint64_t end = phase.value("end_ns", boot.value("virtual_time_ns", start));
      events.push_back({{"name", phase["name"]}, {"cat", "phase"}, {"ph", "X"}, {"pid", 1}, {"tid", i},
                        {"ts", Us(start)}, {"dur", Us(end - start)}});
    }
    if (i < result.traces.size())
      for (const auto &e : result.traces[i])
        events.push_back({{"name", e.text}, {"cat", e.category}, {"ph", "i"}, {"s", "t"}, {"pid", 1},
                          {"tid", i}, {"ts", Us(e.ns)}});
  }
  return {{"traceEvents", events}, {"displayTimeUnit", "ms"}};
}

}  // namespace boardsim
