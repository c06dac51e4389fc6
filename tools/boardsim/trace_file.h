// Writes what a run touched as a Chrome/Perfetto trace (the JSON trace-event format): one process
// for the run, one thread per boot on the boot's own virtual clock; phases, calls into the modules,
// IPMI exchanges and stalls as spans, hardware accesses and service calls as instants, each with
// its details as arguments.
#pragma once

#include <ostream>

#include "sim/boot/boot.h"

namespace boardsim {
// Streams the events as they are formatted: a run's trace holds up to hundreds of thousands.
void WriteChromeTrace(std::ostream &out, const sim::RunResult &result);
}  // namespace boardsim
