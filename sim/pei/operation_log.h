// One chronological record of what the platform's I2C-side services were asked to do (byte
// access, SMBus, channel services), as the report lists it. Each service keeps its own typed
// records as well; this one only keeps their order across services.
#pragma once

#include <cstdint>
#include <string>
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
  void Add(uint64_t ns, const std::string &source, const std::string &text) {
    if (machine_.GetTrace().Enabled()) machine_.GetTrace().Add(ns, source, text);
    entries_.push_back({ns, source, text});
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
