// EFI_PEI_STALL_PPI: waits advance the virtual clock.
#pragma once

#include "sim/machine/machine.h"
#include "uefi/pei_services.h"

namespace sim {
EFI_PEI_STALL_PPI *MakeStallPpi(Machine &machine);
}
