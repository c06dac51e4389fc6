#include "sim/devices/pcie_description.h"

namespace sim {

// By hand: every power-on names its NICs' ranges by their address.
std::string PciAddressText(uint16_t address) {
  static constexpr char kDigits[] = "0123456789abcdef";
  unsigned bus = address >> 8, device = (address >> 3) & 0x1F;
  return {kDigits[bus >> 4],
          kDigits[bus & 0xF],
          ':',
          kDigits[device >> 4],
          kDigits[device & 0xF],
          '.',
          static_cast<char>('0' + (address & 7))};
}

}  // namespace sim
