// What a board says about an onboard network controller: which function it is, which kind of
// chip (and so where the chip keeps its address), the address itself and, for VPD controllers,
// the VPD image and how slowly its reads complete.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim {

struct NicDescription {
  enum class Kind {
    kIntelPort,       // BAR 0 + 0x1E2120 / 0x1E2140
    kReceiveAddress,  // BAR 0 + 0x5400
    kBroadcom165F,    // configuration bytes 0x140..0x145, last octet first
    kBroadcom16D8,    // configuration bytes 0x140..0x147, two filler bytes in the middle
    kBroadcom,        // as the 16D8, the chip's base address (function 0)
    kVpd,             // keywords of the Vital Product Data
  };

  Kind kind = Kind::kReceiveAddress;
  std::array<uint8_t, 6> mac{};  // the address as the chip stores it
  // VPD controllers: the image the chip serves from address 0, and how many reads of the VPD
  // address register it takes until a read completes (never, when vpd_never_completes).
  std::vector<uint8_t> vpd;
  unsigned vpd_polls = 1;
  bool vpd_never_completes = false;
  // A read completes no sooner than this long after it was started (virtual time).
  uint64_t vpd_latency_us = 0;

  bool operator==(const NicDescription &) const = default;
};

// The names board files use: "intel-port", "receive-address", "broadcom-165f", "broadcom-16d8",
// "broadcom", "vpd".
const char *NicKindName(NicDescription::Kind kind);
std::optional<NicDescription::Kind> NicKindByName(const std::string &name);
std::vector<std::string> NicKindNames();
// The ID dword a NIC of this kind gets when the board gives none.
uint32_t DefaultNicId(NicDescription::Kind kind);

// "00:11:22:33:44:55" (or with '-') -> six octets.
std::optional<std::array<uint8_t, 6>> ParseMacText(const std::string &text);
std::string MacText(const uint8_t *mac);

}  // namespace sim
