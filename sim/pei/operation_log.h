// One chronological record of what the platform's I2C-side services were asked to do (byte
// access, SMBus, channel services), as the report lists it. Each service keeps its own typed
// records as well; this one only keeps their order across services.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/faults.h"
#include "sim/machine/machine.h"
#include "uefi/base.h"

namespace sim {

class OperationLog {
 public:
  struct Entry {
    uint64_t ns;
    std::string source;
    std::string text;
  };

  explicit OperationLog(Machine &machine) : machine_(machine) {}
  // Records one call, its text formatted only when the machine describes what it does. The
  // trace shows it as an "i2c" span from ns to now named after the operation; the caller adds the
  // details to the event returned (nullptr when not traced).
  template <typename... A>
  TraceEvent *Add(uint64_t ns, std::string_view source, std::string_view operation,
                  fmt::format_string<A...> text, A &&...args) {
    if (machine_.describes)
      entries_.push_back({ns, std::string(source), fmt::format(text, std::forward<A>(args)...)});
    TraceEvent *e =
        machine_.GetTrace().AddSpan(ns, machine_.NowNs() - ns, TraceCategory::kI2c, operation);
    if (e) e->Arg("service", std::string(source));
    return e;
  }
  const std::vector<Entry> &Entries() const { return entries_; }

 private:
  Machine &machine_;
  std::vector<Entry> entries_;
};

// The status names the services of this log return, for the report.
inline std::string StatusName(EFI_STATUS status) {
  return StatusText(status);
}

}  // namespace sim
