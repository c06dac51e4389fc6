// The network controller models, for the functions the board names one at.
#pragma once

#include <memory>

#include "sim/devices/pcie_description.h"
#include "sim/devices/pcie_function.h"
#include "sim/machine/machine.h"

namespace sim {

// The model of the chip a function's description names (its BAR range claimed when the chip
// keeps its address behind BAR 0), or nullptr for a function without one. A network controller
// without a model gets its BAR 0 claimed as a range nothing decodes.
std::unique_ptr<PcieFunction> MakeNicModel(const PcieFunctionDescription &d, Machine &machine);

}  // namespace sim
