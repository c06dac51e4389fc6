// The platform PPIs that other PEI modules install on a real board, modelled for the virtual
// board. The boot flow installs them by name, in the order the board file gives.
#pragma once

#include <string>
#include <vector>

namespace sim {

class Boot;

// Builds the named PPI for this boot (in firmware memory) and returns it, or nullptr when the
// name is unknown.
void *MakePlatformPpi(const std::string &name, Boot &boot);
std::vector<std::string> PlatformPpiNames();

}  // namespace sim
