/*
 * Lets firmware read an image of identifier and keyword bytes through a small register window in
 * configuration space, and builds such images. Build must run first, since it settles where the
 * window sits; with no window, writes are ignored and no read can start. A write of the address
 * arms a read, later polls of that address count towards its end, and the poll that meets both the
 * count and the latency fills the data register. The pending flag, address and poll count carry
 * this state from one access to the next.
 */
#include "sim/devices/nic_vpd.h"

#include <fmt/format.h>

namespace sim {

namespace {

constexpr uint8_t kTagIdentifier = 0x82;
constexpr uint8_t kTagReadOnly = 0x90;
constexpr uint8_t kTagEnd = 0x78;

// A free dword-aligned spot for an 8-byte capability, from the top of the header's capability
// area down, clear of every capability the board describes.
uint8_t FreeCapabilityOffset(const PcieFunctionDescription &d) {
  // Two 8-byte spans overlap when each starts before the other ends. An entry at 0xF4 rules out
  // both 0xF8 and 0xF0, so the search settles on 0xE8.
  for (unsigned at = 0xF8; at >= 0x40; at -= 8) {
    bool clear = true;
    for (const auto &cap : d.capabilities)
      if (cap.offset + 8u > at && cap.offset < at + 8) clear = false;
    if (clear) return static_cast<uint8_t>(at);
  }
  return 0;
}

void PutLargeResource(std::vector<uint8_t> &out, uint8_t tag, const std::vector<uint8_t> &data) {
  out.push_back(tag);
  out.push_back(static_cast<uint8_t>(data.size()));
  // The length is 16 bits, low byte first: 300 bytes (0x012C) are stored as 2C 01. With the tag
  // this makes the three header bytes that BuildVpdImage counts when it places the checksum.
  out.push_back(static_cast<uint8_t>(data.size() >> 8));
  out.insert(out.end(), data.begin(), data.end());
}

}  // namespace

void VpdNic::Build(const PcieFunctionDescription &description) {
  Load(description);
  for (const auto &cap : description.capabilities)
    if (cap.id == kVpdCapabilityId) capability_ = cap.offset;
  if (capability_ == 0 && !description.capabilities_given) {
    capability_ = FreeCapabilityOffset(description);
    SetByte(capability_, kVpdCapabilityId);
    // The old list head becomes the new entry's next pointer, so this must come before the header
    // pointer is overwritten, or the rest of the list is lost.
    SetByte(capability_ + 1, Byte(pcie_reg::kCapabilitiesPointer));
    SetByte(pcie_reg::kCapabilitiesPointer, capability_);
    SetByte(pcie_reg::kStatus, Byte(pcie_reg::kStatus) | 0x10);
  }
  if (capability_ == 0) return;  // the board's list has none: the image cannot be reached
  SetWord(capability_ + 2, 0);
  SetDword(capability_ + 4, 0);
}

void VpdNic::Complete() {
  uint32_t data = 0;
  for (unsigned i = 0; i < 4; ++i) {
    size_t at = address_ + i;
    uint32_t byte = at < image_.size() ? image_[at] : 0xFF;
    data |= byte << (8 * i);
  }
  SetDword(capability_ + 4, data);
  SetWord(capability_ + 2, static_cast<uint16_t>(address_ | kComplete));
  pending_ = false;
}

uint32_t VpdNic::OnConfigRead(uint16_t offset, unsigned bytes, uint32_t stored) {
  if (!pending_ || !Covers(offset, bytes, capability_ + 2)) return stored;
  // Counts towards the total for the whole run, while polls_this_read_ starts again with each
  // address write.
  ++polls_seen_;
  // With polls_ at 3, the first two polls return the stored value and the third goes on to the
  // latency test. If that fails, each later poll tests the latency again.
  if (never_ || ++polls_this_read_ < polls_) return stored;
  if (machine_ && machine_->NowNs() - started_ns_ < latency_ns_) return stored;
  Complete();
  // The stored value was gathered before Complete ran, so the registers are read again to let this
  // same poll see the flag.
  uint32_t now = 0;
  for (unsigned i = 0; i < bytes; ++i) now |= static_cast<uint32_t>(Byte(offset + i)) << (8 * i);
  return now;
}

void VpdNic::OnConfigWrite(uint16_t offset, unsigned bytes, uint32_t value) {
  if (capability_ == 0) return;
  uint16_t reg = capability_ + 2;
  if (!Covers(offset, bytes, reg) || !Covers(offset, bytes, reg + 1)) return;
  // A dword write at the capability's start carries the address in its upper half: 0x00100003
  // gives 0x0010.
  uint16_t written = static_cast<uint16_t>(value >> (8 * (reg - offset)));
  // Bit 15 set asks for a write of the data register; the part is read-only, so a write never
  // completes and the flag stays as the read left it.
  if (written & kComplete) return;
  address_ = written;
  pending_ = true;
  // A new address written while a read is pending replaces it, and both the count and the latency
  // start over.
  polls_this_read_ = 0;
  started_ns_ = machine_ ? machine_->NowNs() : 0;
  ++reads_started_;
  // Nothing marks this register writable, so the base class has dropped the written bytes and the
  // address is stored here, with the flag clear.
  SetWord(reg, address_);
}

std::vector<uint8_t> BuildVpdImage(
    const std::string &identifier,
    const std::vector<std::pair<std::string, std::string>> &keywords) {
  std::vector<uint8_t> image;
  PutLargeResource(image, kTagIdentifier,
                   std::vector<uint8_t>(identifier.begin(), identifier.end()));
  std::vector<uint8_t> fields;
  for (const auto &[name, value] : keywords) {
    fields.push_back(static_cast<uint8_t>(name.size() > 0 ? name[0] : ' '));
    fields.push_back(static_cast<uint8_t>(name.size() > 1 ? name[1] : ' '));
    // The length field is one byte, so a value must be no longer than 255 bytes.
    fields.push_back(static_cast<uint8_t>(value.size()));
    fields.insert(fields.end(), value.begin(), value.end());
  }
  // RV: one checksum byte making the sum of all bytes from the start through it zero.
  fields.push_back('R');
  fields.push_back('V');
  fields.push_back(1);
  // The 3 is the section header that PutLargeResource adds later. With identifier "AB" and no
  // keywords, the image has 5 bytes and fields has 3, so the checksum lands at 11.
  size_t checksum_at = image.size() + 3 + fields.size();
  fields.push_back(0);
  PutLargeResource(image, kTagReadOnly, fields);
  uint8_t sum = 0;
  for (size_t i = 0; i < checksum_at; ++i) sum = static_cast<uint8_t>(sum + image[i]);
  // Negation modulo 256 brings the total to zero: a sum of 0xF0 stores 0x10. The end tag is
  // appended afterwards and stays outside the sum.
  image[checksum_at] = static_cast<uint8_t>(-sum);
  image.push_back(kTagEnd);
  return image;
}

std::vector<std::pair<std::string, std::string>> FourPortVpdKeywords(
    const std::array<uint8_t, 6> &mac) {
  // The last octet wraps without a carry: a base ending in FE yields FE, FF, 00 and 01.
  std::vector<std::pair<std::string, std::string>> keywords = {{"VA", "4"}};
  for (unsigned port = 0; port < 4; ++port)
    keywords.push_back({fmt::format("V{}", port + 2),
                        fmt::format("{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}", mac[0], mac[1], mac[2],
                                    mac[3], mac[4], static_cast<uint8_t>(mac[5] + port))});
  return keywords;
}

}  // namespace sim
