// What went wrong in a boot without ending it, as warnings: a module entry or a board-detection
// callback that returned an error, BMC registers the board needs that were left unwritten, a MAC
// address read as all ones, a BMC that never answered, and every injected fault that fired.
#pragma once

#include <vector>

#include "sim/machine/boot_record.h"
#include "sim/report/boot_report.h"

namespace sim {

std::vector<BootRecord::Warning> BootWarnings(const BootRecord &record, const BootModels &models);

}  // namespace sim
