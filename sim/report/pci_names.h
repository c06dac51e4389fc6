// Names of PCI things as lspci prints them: classes, the vendors of the board's chips,
// capabilities, extended capabilities and VPD keywords. Unknown numbers get lspci's fallbacks.
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// "Ethernet controller" for 0x0200xx; the base class's name for a subclass not listed;
// "Class 1234" for a base class not listed.
std::string PciClassName(uint32_t class_code);
// "Intel Corporation"; empty for a vendor this board's reports do not name.
std::string PciVendorName(uint16_t vendor);
// "Power Management", "Vital Product Data"; empty when unknown.
std::string PciCapabilityName(uint8_t id);
std::string PciExtendedCapabilityName(uint16_t id);
// "Part number" for "PN", "Vendor specific" for "V0".."VZ"; "Unknown" otherwise.
std::string VpdKeywordName(const std::string &keyword);

}  // namespace sim
