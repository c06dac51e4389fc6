// IPMI network functions and commands by the names IPMI gives them, for the BMC log and the
// trace. Unknown numbers give an empty name.
#pragma once

#include <cstdint>
#include <string>

namespace sim {
// "App" for 0x06 (and its response 0x07); "OEM" for 0x30..0x3F.
std::string IpmiNetFnName(uint8_t netfn);
// "Master Write-Read" for App 0x52.
std::string IpmiCommandName(uint8_t netfn, uint8_t command);
}  // namespace sim
