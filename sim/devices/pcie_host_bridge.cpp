/*
 * Puts a sparse 32-bit register space behind an index and data pair in the bridge's configuration
 * space. The index is ordinary writable storage, while data accesses are redirected to the map
 * entry it names at that moment. The index must therefore be written before the data register is
 * used.
 */
#include "sim/devices/pcie_host_bridge.h"

namespace sim {

namespace {

bool WithinData(uint16_t offset, unsigned bytes) {
  // An access that lies only partly in 0xC8..0xCB is not redirected.
  return offset >= PcieHostBridge::kData && offset + bytes <= PcieHostBridge::kData + 4u;
}

uint32_t Mask(unsigned bytes) {
  return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
}

}  // namespace

PcieHostBridge::PcieHostBridge(const PcieHostBridgeDescription &description) {
  PcieFunctionDescription d;
  d.id = description.id;
  d.class_code = 0x060000;
  d.bar0 = description.bar0;
  d.bar0_64 = description.bar0_64;
  Load(d);
  // A type 0 header: the bytes where a bridge keeps its bus numbers are read-only here.
  SetByte(pcie_reg::kPrimaryBus, description.primary);
  SetByte(pcie_reg::kSecondaryBus, description.secondary);
  SetByte(pcie_reg::kSubordinateBus, description.subordinate);
  // 0xC0 is kept as written; the indirect space does not depend on it.
  SetWritable(kIndexControl, 4, 0xFFFFFFFF);
  SetWritable(kIndex, 4, 0xFFFFFFFF);
}

uint32_t PcieHostBridge::Indirect(uint32_t reg) const {
  auto it = indirect_.find(reg);
  return it == indirect_.end() ? 0 : it->second;
}

void PcieHostBridge::SetBusRange(unsigned root_complex, uint8_t first, uint8_t last) {
  // Root complex 1 with buses 0x20 to 0x3F stores 0x3F200000 at 0x1C0A4.
  SetIndirect(kBusRangeRegister + 4 * root_complex,
              static_cast<uint32_t>(last) << 24 | static_cast<uint32_t>(first) << 16);
}

uint32_t PcieHostBridge::OnConfigRead(uint16_t offset, unsigned bytes, uint32_t stored) {
  if (!WithinData(offset, bytes)) return stored;
  // A byte read at 0xCA shifts by 16 to pick bits 23..16.
  return (Indirect(Dword(kIndex)) >> (8 * (offset - kData))) & Mask(bytes);
}

void PcieHostBridge::OnConfigWrite(uint16_t offset, unsigned bytes, uint32_t value) {
  if (!WithinData(offset, bytes)) return;
  unsigned shift = 8 * (offset - kData);
  uint32_t reg = Dword(kIndex);
  uint32_t mask = Mask(bytes) << shift;
  // Narrow writes keep the other bits: one byte at 0xC9 replaces only bits 15..8.
  SetIndirect(reg, (Indirect(reg) & ~mask) | ((value << shift) & mask));
}

}  // namespace sim
