/*
 * Stores a function's registers in a 256-byte header array with a parallel mask of writable bits,
 * plus an extended block allocated on demand. Load and the Set methods fill the stored bytes
 * without consulting the mask. Firmware accesses take the other path: ConfigRead assembles the
 * stored value and lets OnConfigRead replace it, while ConfigWrite merges the writable bits and
 * then calls OnConfigWrite.
 */
#include "sim/devices/pcie_function.h"

#include <bit>
#include <cstring>
#include <stdexcept>

namespace sim {

namespace {

// Command register bits a PCIe function implements: I/O space, memory space, bus master, parity
// error response, SERR# enable, interrupt disable. The others are hard-wired to zero.
constexpr uint32_t kCommandWritable = 0x0547;
constexpr uint8_t kStatusCapabilitiesList = 0x10;
constexpr uint32_t kBarMemory64 = 0x4;

}  // namespace

uint8_t PcieFunction::ExtendedByte(uint16_t offset) const {
  if (offset >= kConfigSize) throw std::out_of_range("past a function's configuration space");
  // The extended array starts at offset 256, so register 0x100 is its element 0.
  return extended_ ? (*extended_)[offset - kHeaderSize] : 0;
}

void PcieFunction::SetExtendedByte(uint16_t offset, uint8_t value) {
  if (offset >= kConfigSize) throw std::out_of_range("past a function's configuration space");
  if (!extended_) {
    if (value == 0) return;  // reads as zero already
    // make_unique zero-fills the array, so the other extended registers still read 0.
    extended_ = std::make_unique<Extended>();
  }
  (*extended_)[offset - kHeaderSize] = value;
}

uint16_t PcieFunction::Word(uint16_t offset) const {
  return static_cast<uint16_t>(Byte(offset) | Byte(offset + 1) << 8);
}

uint32_t PcieFunction::Dword(uint16_t offset) const {
  // Widening before the shift keeps a word with bit 15 set from overflowing a signed int.
  return Word(offset) | static_cast<uint32_t>(Word(offset + 2)) << 16;
}

void PcieFunction::SetWord(uint16_t offset, uint16_t value) {
  SetByte(offset, static_cast<uint8_t>(value));
  SetByte(offset + 1, static_cast<uint8_t>(value >> 8));
}

void PcieFunction::SetDword(uint16_t offset, uint32_t value) {
  SetWord(offset, static_cast<uint16_t>(value));
  SetWord(offset + 2, static_cast<uint16_t>(value >> 16));
}

void PcieFunction::SetBytes(uint16_t offset, const std::vector<uint8_t> &data) {
  for (size_t i = 0; i < data.size(); ++i) SetByte(static_cast<uint16_t>(offset + i), data[i]);
}

// Replaces the mask of the bytes named, lowest byte first: 0x0547 at offset 4 stores 0x47, then
// 0x05 at offset 5. Offsets from 256 on throw through at().
void PcieFunction::SetWritable(uint16_t offset, unsigned bytes, uint32_t mask) {
  for (unsigned i = 0; i < bytes; ++i)
    writable_.at(offset + i) = static_cast<uint8_t>(mask >> (8 * i));
}

// Later steps overwrite earlier ones, so the order decides which value stands. Bits not passed to
// SetWritable here, the BARs among them, keep the mask they had, which is zero on a new function.
void PcieFunction::Load(const PcieFunctionDescription &d) {
  using namespace pcie_reg;
  bool bridge = d.kind == PcieFunctionDescription::Kind::kBridge;
  SetDword(kId, d.id);
  SetWritable(kCommand, 2, kCommandWritable);
  SetByte(kRevision, d.revision);
  // The class code fills the three bytes 0x09..0x0B, so it is set as a byte and a word; 0x020000
  // stores 0x00 and then 0x0200. A dword would spill into 0x0C.
  SetByte(kClassCode, static_cast<uint8_t>(d.class_code));
  SetWord(kClassCode + 1, static_cast<uint16_t>(d.class_code >> 8));
  SetByte(kHeaderType, bridge ? 1 : 0);
  SetDword(kBar0, static_cast<uint32_t>(d.bar0) | (d.bar0_64 ? kBarMemory64 : 0));
  if (d.bar0_64) SetDword(kBar0 + 4, static_cast<uint32_t>(d.bar0 >> 32));
  if (bridge) {
    // Enumeration writes the bus numbers of a bridge; the board gives them as it left them.
    SetByte(kPrimaryBus, d.bus);
    SetByte(kSecondaryBus, d.secondary);
    SetByte(kSubordinateBus, d.subordinate);
    SetWritable(kPrimaryBus, 3, 0xFFFFFF);
    SetDword(kBridgeExpansionRom, d.rom);
  } else {
    SetDword(kSubsystem, d.subsystem);
    SetDword(kExpansionRom, d.rom);
  }
  uint8_t pointer =
      d.capabilities_pointer.value_or(d.capabilities.empty() ? 0 : d.capabilities[0].offset);
  SetByte(kCapabilitiesPointer, pointer);
  // The status bit follows the pointer, not the list: an explicit pointer of 0 leaves it clear
  // even when capabilities are listed.
  if (pointer != 0) SetByte(kStatus, kStatusCapabilitiesList);
  for (const auto &cap : d.capabilities) {
    SetByte(cap.offset, cap.id);
    SetByte(cap.offset + 1, cap.next);
  }
  // Raw bytes come last so that they override the header and capabilities, and a later block
  // overrides an earlier one.
  for (const auto &raw : d.bytes) SetBytes(raw.offset, raw.data);
}

uint32_t PcieFunction::ConfigRead(uint16_t offset, unsigned bytes) {
  static_assert(std::endian::native == std::endian::little, "configuration space is little-endian");
  uint32_t stored = 0;
  // The header, which firmware polls, in one copy of a fixed size; the rest byte by byte.
  if (offset + bytes <= kHeaderSize) {
    // Sizes other than 1, 2 and 4 match no case and fall through to the loop below.
    switch (bytes) {
      case 1:
        return OnConfigRead(offset, bytes, config_[offset]);
      case 2: {
        uint16_t word;
        std::memcpy(&word, &config_[offset], sizeof word);
        return OnConfigRead(offset, bytes, word);
      }
      case 4:
        std::memcpy(&stored, &config_[offset], sizeof stored);
        return OnConfigRead(offset, bytes, stored);
    }
  }
  for (unsigned i = 0; i < bytes; ++i) {
    uint32_t at = offset + i;
    // The bound check keeps Byte from throwing: four bytes at 4094 read two stored bytes and then
    // 0xFFFF in the upper half.
    uint32_t byte = at < kConfigSize ? Byte(static_cast<uint16_t>(at)) : 0xFF;
    stored |= byte << (8 * i);
  }
  return OnConfigRead(offset, bytes, stored);
}

void PcieFunction::ConfigWrite(uint16_t offset, unsigned bytes, uint32_t value) {
  // Only the header has writable bits: a write past it stores nothing.
  for (unsigned i = 0; i < bytes; ++i) {
    uint32_t at = offset + i;
    if (at >= kHeaderSize) break;
    uint8_t byte = static_cast<uint8_t>(value >> (8 * i));
    // Read-only bits keep their stored value and writable ones take the new: writing 0xFF over a
    // zero low command byte, whose mask is 0x47, leaves 0x47.
    config_[at] = static_cast<uint8_t>((config_[at] & ~writable_[at]) | (byte & writable_[at]));
  }
  // The hook gets the value as written, before masking, and runs even when the offset lies past
  // the header and nothing was stored.
  OnConfigWrite(offset, bytes, value);
}

}  // namespace sim
