// SMBIOS structures as text: decoded the way dmidecode shows them, and as hex bytes.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim {

// "Handle 0x0900, DMI type 9, 17 bytes" and the decoded fields, one per line, tab-indented.
// Type 9 is decoded in full; other types show the header only.
std::string DecodeSmbiosStructure(uint16_t handle, const std::vector<uint8_t> &bytes);

// All bytes on one line: "09 11 FF FF ...".
std::string SmbiosHex(const std::vector<uint8_t> &bytes);

// Bytes back from SmbiosHex text.
std::vector<uint8_t> SmbiosBytesFromHex(const std::string &hex);

// Formatted area and strings, 16 bytes a line, as dmidecode -u shows a structure.
std::string SmbiosHexDump(const std::vector<uint8_t> &bytes);

}  // namespace sim
