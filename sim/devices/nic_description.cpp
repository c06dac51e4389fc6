#include "sim/devices/nic_description.h"

#include <fmt/format.h>

#include <utility>

#include "sim/io/hex_text.h"

namespace sim {

namespace {

struct KindInfo {
  NicDescription::Kind kind;
  const char *name;
  uint32_t default_id;
};

// The ID has the device in the high half and the vendor in the low half: 0x10D38086 is device
// 0x10D3 of vendor 0x8086.
const KindInfo kKinds[] = {
    {NicDescription::Kind::kIntelPort, "intel-port", 0x15728086},
    {NicDescription::Kind::kReceiveAddress, "receive-address", 0x10D38086},
    {NicDescription::Kind::kBroadcom165F, "broadcom-165f", 0x165F14E4},
    {NicDescription::Kind::kBroadcom16D8, "broadcom-16d8", 0x16D814E4},
    {NicDescription::Kind::kBroadcom, "broadcom", 0x165714E4},
    {NicDescription::Kind::kVpd, "vpd", 0x101515B3},
};

const KindInfo &Info(NicDescription::Kind kind) {
  for (const auto &k : kKinds)
    if (k.kind == kind) return k;
  // A kind without a row gets the first row's name and ID instead of an error.
  return kKinds[0];
}

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

const char *NicKindName(NicDescription::Kind kind) {
  return Info(kind).name;
}

std::vector<std::string> NicKindNames() {
  std::vector<std::string> names;
  for (const auto &k : kKinds) names.push_back(k.name);
  return names;
}

// The match is exact and case-sensitive; an unknown name gives nullopt.
std::optional<NicDescription::Kind> NicKindByName(const std::string &name) {
  for (const auto &k : kKinds)
    if (name == k.name) return k.kind;
  return std::nullopt;
}

uint32_t DefaultNicId(NicDescription::Kind kind) {
  return Info(kind).default_id;
}

std::optional<std::array<uint8_t, 6>> ParseMacText(const std::string &text) {
  std::array<uint8_t, 6> mac{};
  // Six digit pairs and five separators make 17 characters; checking this first keeps the indexing
  // below in bounds.
  if (text.size() != 17) return std::nullopt;
  for (size_t i = 0; i < 6; ++i) {
    int high = HexValue(text[3 * i]);
    int low = HexValue(text[3 * i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    // Octet i starts at 3 * i, with its separator two characters on; the last octet has none.
    // Colons and dashes may be mixed.
    if (i < 5 && text[3 * i + 2] != ':' && text[3 * i + 2] != '-') return std::nullopt;
    mac[i] = static_cast<uint8_t>(high << 4 | low);
  }
  return mac;
}

// Every boot's warnings read each reported address as text: written digit by digit.
std::string MacText(const uint8_t *mac) {
  std::string text;
  for (size_t i = 0; i < 6; ++i) {
    if (i) text += ':';
    AppendHex(text, mac[i], 2, false);
  }
  return text;
}

}  // namespace sim
