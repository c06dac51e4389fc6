// The platform PPIs that other PEI modules install on a real board, modelled for the virtual
// board. The boot flow installs them by name, in the order the board file gives.
#pragma once

#include <string>
#include <vector>

namespace sim {

class Machine;

// Builds the named PPI for the machine's boot (in firmware memory) and returns it, or nullptr when
// the name is unknown.
void *MakePlatformPpi(const std::string &name, Machine &machine);
std::vector<std::string> PlatformPpiNames();

}  // namespace sim
