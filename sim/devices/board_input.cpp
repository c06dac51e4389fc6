/*
 * Serves the strapped byte at register 0x00 and refuses reads of other registers.
 */
#include "sim/devices/board_input.h"

namespace sim {

std::optional<uint8_t> BoardInput::ReadRegister(uint8_t reg) {
  if (reg != 0x00) return std::nullopt;
  return value_;
}

}  // namespace sim
