// What went wrong in a boot without ending it, as warnings, one kind per way a board degrades
// (kWarningKinds): a module entry or a board-detection callback that returned an error, BMC
// registers the board needs that were left unwritten, a BMC that never answered, a MAC address no
// controller can carry, a MAC list written past its end, a presence check that used up its
// resets, and every injected fault that fired.
#pragma once

#include <span>
#include <vector>

#include "sim/machine/boot_record.h"
#include "sim/report/boot_report.h"

namespace sim {

std::vector<BootRecord::Warning> BootWarnings(const BootRecord &record, const BootModels &models);

struct WarningKind {
  const char *name;
  const char *meaning;
};
// Every kind a boot's warnings can be, in the order a boot lists them.
std::span<const WarningKind> WarningKinds();

}  // namespace sim
