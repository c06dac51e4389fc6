// One PCIe function's configuration space: 4 KiB of registers, of which only the bits marked
// writable take a write. Both doors of the fabric (ECAM and ports 0xCF8/0xCFC) arrive at
// ConfigRead/ConfigWrite; models with registers that act on access (index/data pairs, VPD,
// doorbells) derive from this and override OnConfigRead/OnConfigWrite.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <vector>

#include "sim/devices/pcie_description.h"

namespace sim {

class PcieFunction {
 public:
  static constexpr unsigned kConfigSize = 4096;

  PcieFunction() = default;
  virtual ~PcieFunction() = default;
  PcieFunction(const PcieFunction &) = delete;
  PcieFunction &operator=(const PcieFunction &) = delete;

  // Sets the header, the capability list and the raw bytes from a board's description.
  void Load(const PcieFunctionDescription &description);

  // An access of 1, 2 or 4 bytes from the firmware, little-endian. Bytes past the end of the
  // 4 KiB read as ones and take no write.
  uint32_t ConfigRead(uint16_t offset, unsigned bytes);
  void ConfigWrite(uint16_t offset, unsigned bytes, uint32_t value);

  // The stored registers, without side effects: for set-up, reports and tests. An offset past
  // the 4 KiB throws std::out_of_range.
  uint8_t Byte(uint16_t offset) const {
    return offset < kHeaderSize ? config_[offset] : ExtendedByte(offset);
  }
  uint16_t Word(uint16_t offset) const;
  uint32_t Dword(uint16_t offset) const;
  void SetByte(uint16_t offset, uint8_t value) {
    if (offset < kHeaderSize)
      config_[offset] = value;
    else
      SetExtendedByte(offset, value);
  }
  void SetWord(uint16_t offset, uint16_t value);
  void SetDword(uint16_t offset, uint32_t value);
  void SetBytes(uint16_t offset, const std::vector<uint8_t> &data);
  // Marks bits that a write changes; everything else is read-only.
  void SetWritable(uint16_t offset, unsigned bytes, uint32_t mask);

  bool IsBridge() const { return (config_[0x0E] & 0x7F) == 1; }

 protected:
  // Called with the value the stored bytes give; what it returns is what the access reads.
  virtual uint32_t OnConfigRead(uint16_t offset, unsigned bytes, uint32_t stored) { return stored; }
  // Called after the writable bits of the access have been stored.
  virtual void OnConfigWrite(uint16_t offset, unsigned bytes, uint32_t value) {}

 private:
  // The header and capabilities, the first 256 bytes, which every function has and which alone
  // take writes (writable bits live only there). The extended space past them is read-only and
  // kept only once the board stores something in it: most functions have nothing there and read
  // zeros, and a sweep builds every function anew per board, which would otherwise clear 4 KiB
  // for each.
  static constexpr size_t kHeaderSize = 256;
  using Extended = std::array<uint8_t, kConfigSize - kHeaderSize>;
  uint8_t ExtendedByte(uint16_t offset) const;
  void SetExtendedByte(uint16_t offset, uint8_t value);
  std::array<uint8_t, kHeaderSize> config_{};
  std::unique_ptr<Extended> extended_;
  std::array<uint8_t, kHeaderSize> writable_{};
};

// Standard header offsets the models and reports use.
namespace pcie_reg {
inline constexpr uint16_t kId = 0x00;
inline constexpr uint16_t kCommand = 0x04;
inline constexpr uint16_t kStatus = 0x06;
inline constexpr uint16_t kRevision = 0x08;
inline constexpr uint16_t kClassCode = 0x09;
inline constexpr uint16_t kHeaderType = 0x0E;
inline constexpr uint16_t kBar0 = 0x10;
inline constexpr uint16_t kPrimaryBus = 0x18;
inline constexpr uint16_t kSecondaryBus = 0x19;
inline constexpr uint16_t kSubordinateBus = 0x1A;
inline constexpr uint16_t kSubsystem = 0x2C;
inline constexpr uint16_t kExpansionRom = 0x30;
inline constexpr uint16_t kCapabilitiesPointer = 0x34;
inline constexpr uint16_t kBridgeExpansionRom = 0x38;
}  // namespace pcie_reg

}  // namespace sim
