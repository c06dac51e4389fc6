/*
 * Turns byte-wise MMIO reads into the aligned dword reads a subclass answers in RegisterRead, with
 * helpers that pack the address octets for it.
 */
#include "sim/devices/nic_bar_function.h"

namespace sim {

namespace {
constexpr uint16_t kMemorySpaceEnable = 0x2;
constexpr uint32_t kBarTypeMask = 0x6;
constexpr uint32_t kBarType64 = 0x4;
}  // namespace

uint64_t NicBarFunction::Bar0Base() const {
  uint32_t low = Dword(pcie_reg::kBar0);
  uint64_t base = low & ~0xFu;
  // The low four bits are flags, not address; a 64-bit BAR has its upper half in the next dword.
  if ((low & kBarTypeMask) == kBarType64)
    base |= static_cast<uint64_t>(Dword(pcie_reg::kBar0 + 4)) << 32;
  return base;
}

void NicBarFunction::Attach(Machine &machine, const std::string &name) {
  // Configuration space must be loaded before this, since the base is taken from it here.
  if (Bar0Base() != 0) machine.ClaimMmio(Bar0Base(), bar_size_, this, name);
}

uint64_t NicBarFunction::MmioRead(uint64_t offset, unsigned bytes) {
  if ((Word(pcie_reg::kCommand) & kMemorySpaceEnable) == 0) return ~0ull;
  uint64_t value = 0;
  for (unsigned i = 0; i < bytes; ++i) {
    uint64_t at = offset + i;
    // Going byte by byte lets a read straddle registers: two bytes at 0x5403 take the top byte of
    // 0x5400 and the low byte of 0x5404.
    uint64_t byte = (RegisterRead(at & ~3ull) >> (8 * (at & 3))) & 0xFF;
    value |= byte << (8 * i);
  }
  return value;
}

uint32_t NicBarFunction::MacDword(unsigned first) const {
  // The fourth octet is widened before the shift, as an int would reach its sign bit from 0x80 up.
  return mac_[first] | mac_[first + 1] << 8 | mac_[first + 2] << 16 |
         static_cast<uint32_t>(mac_[first + 3]) << 24;
}

uint32_t NicBarFunction::MacWord(unsigned first) const {
  return mac_[first] | mac_[first + 1] << 8;
}

}  // namespace sim
