// Puts the network controller models where the board's functions name one.
#pragma once

#include "sim/devices/pcie_description.h"
#include "sim/devices/pcie_fabric.h"
#include "sim/machine/machine.h"

namespace sim {

// Replaces the generic function at each address whose description carries a NIC with the model
// of that kind of chip, keeping the header type the fabric gave it (multi-function bit), and
// claims the BAR ranges of the models that keep their address behind BAR 0.
void PlaceNics(PcieFabric &fabric, Machine &machine, const PcieFabricDescription &description);

}  // namespace sim
