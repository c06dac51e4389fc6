// Controller that keeps its addresses in its Vital Product Data (vendor 0x15B3). The VPD
// capability's address register (capability + 2) starts a read when written with bit 15 clear;
// the read completes, setting bit 15 and filling the data register (capability + 4) with four
// image bytes, at the configured poll of the address register once the part's latency has passed
// in virtual time, or never. Bytes past the image read as 0xFF, as an unprogrammed part does.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "sim/devices/pcie_function.h"
#include "sim/machine/machine.h"

namespace sim {

class VpdNic : public PcieFunction {
 public:
  static constexpr uint8_t kVpdCapabilityId = 0x03;
  // The VPD address register has 15 bits: no read reaches past 32 KiB.
  static constexpr size_t kMaxImageBytes = 0x8000;
  static constexpr uint16_t kComplete = 0x8000;

  // polls: the read of the address register at which a VPD read completes (1 = the first
  // read after the write; 0 is taken as 1); never_completes keeps bit 15 clear for good.
  VpdNic(std::vector<uint8_t> image, unsigned polls, bool never_completes)
      : image_(std::move(image)), polls_(polls == 0 ? 1 : polls), never_(never_completes) {}

  // A read completes no sooner than latency_ns after the address write, by this machine's clock.
  void SetLatency(const Machine *machine, uint64_t latency_ns) {
    machine_ = machine;
    latency_ns_ = latency_ns;
  }
  // The board's header; the VPD capability described there (ID 0x03), or one put at the head of
  // the capability list in free space.
  void Build(const PcieFunctionDescription &description);

  uint8_t Capability() const { return capability_; }
  const std::vector<uint8_t> &Image() const { return image_; }
  // Reads of the address register while a read was pending, over the whole boot.
  uint64_t PollsSeen() const { return polls_seen_; }
  uint64_t ReadsStarted() const { return reads_started_; }

 protected:
  uint32_t OnConfigRead(uint16_t offset, unsigned bytes, uint32_t stored) override;
  void OnConfigWrite(uint16_t offset, unsigned bytes, uint32_t value) override;

 private:
  bool Covers(uint16_t offset, unsigned bytes, uint16_t reg) const {
    return offset <= reg && reg < offset + bytes;
  }
  void Complete();

  std::vector<uint8_t> image_;
  unsigned polls_;
  bool never_;
  uint8_t capability_ = 0;
  bool pending_ = false;
  uint16_t address_ = 0;
  unsigned polls_this_read_ = 0;
  const Machine *machine_ = nullptr;
  uint64_t latency_ns_ = 0;
  uint64_t started_ns_ = 0;
  uint64_t polls_seen_ = 0;
  uint64_t reads_started_ = 0;
};

// A VPD image in the resource layout: identifier string, a VPD-R section with the keywords in
// the order given (two-letter name, length, value) and its checksum keyword RV, end tag.
std::vector<uint8_t> BuildVpdImage(
    const std::string &identifier,
    const std::vector<std::pair<std::string, std::string>> &keywords);

// The keywords of a controller that carries four port addresses: VA = "4" and V2..V5 holding
// the base address plus 0, 1, 2, 3 in the last octet, as upper-case hex.
std::vector<std::pair<std::string, std::string>> FourPortVpdKeywords(
    const std::array<uint8_t, 6> &mac);

}  // namespace sim
