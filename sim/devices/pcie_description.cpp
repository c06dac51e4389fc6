#include "sim/devices/pcie_description.h"

#include "sim/io/hex_text.h"

namespace sim {

// By hand: every power-on names its NICs' ranges by their address.
std::string PciAddressText(uint16_t address) {
  std::string text;
  AppendHex(text, address >> 8, 2, false);
  text += ':';
  AppendHex(text, (address >> 3) & 0x1F, 2, false);
  text += '.';
  text += static_cast<char>('0' + (address & 7));
  return text;
}

}  // namespace sim
