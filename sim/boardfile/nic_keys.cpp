/*
 * Turns the network-controller keys of a function's entry into a NicDescription, or into nothing
 * if the entry has no nic key. ParseNicKeys settles the kind and the address first, then hands VPD
 * controllers to ParseVpdKeys, which needs the address in place because the default image is built
 * from it. Keys that do not suit the entry are reported as errors instead of being ignored.
 */
#include "sim/boardfile/nic_keys.h"

#include <fmt/format.h>

#include <utility>
#include <vector>

#include "sim/devices/nic_vpd.h"

namespace sim {

namespace {

constexpr const char *kVpdKeys[] = {"vpd", "vpd_keywords", "vpd_polls", "vpd_never_completes"};

void ParseVpdKeys(TomlSection &s, NicDescription &nic) {
  if (s.Has("vpd") && s.Has("vpd_keywords"))
    s.Fail("vpd_keywords", "give either the raw image (vpd) or its keywords, not both");
  if (s.Has("vpd")) {
    nic.vpd = s.Bytes("vpd");
  } else if (s.Has("vpd_keywords")) {
    TomlSection table = s.Table("vpd_keywords");
    std::vector<std::pair<std::string, std::string>> keywords;
    for (const auto &key : table.Keys()) {
      if (key.size() != 2) table.Fail(key, "VPD keywords have two characters");
      std::string value = table.String(key, "");
      // A VPD keyword's length is stored in one byte, hence 255.
      if (value.size() > 0xFF) table.Fail(key, "a keyword value holds at most 255 bytes");
      keywords.push_back({key, value});
    }
    nic.vpd = BuildVpdImage("Onboard LAN", keywords);
  } else {
    // Reached when neither image key is given; the address was made mandatory before this call.
    nic.vpd = BuildVpdImage("Onboard LAN", FourPortVpdKeywords(nic.mac));
  }
  nic.vpd_polls = static_cast<unsigned>(s.Integer("vpd_polls", nic.vpd_polls, 1u << 20));
  nic.vpd_never_completes = s.Bool("vpd_never_completes", false);
}

}  // namespace

std::optional<NicDescription> ParseNicKeys(TomlSection &s) {
  if (!s.Has("nic")) {
    // Without a nic key these would have no effect, so a forgotten nic is reported at the first of
    // them found.
    for (const char *key : {"mac", "vpd", "vpd_keywords", "vpd_polls", "vpd_never_completes"})
      if (s.Has(key)) s.Fail(key, "belongs to a network controller; add nic = \"...\"");
    return std::nullopt;
  }
  NicDescription nic;
  std::string kind = s.String("nic", "");
  auto known = NicKindByName(kind);
  if (!known) s.Fail("nic", fmt::format("unknown kind of network controller \"{}\"", kind));
  nic.kind = *known;
  if (!s.Has("mac")) s.Fail("mac", "is required for a network controller");
  auto mac = ParseMacText(s.String("mac", ""));
  if (!mac) s.Fail("mac", "is six hex octets separated by ':', as 00:11:22:33:44:55");
  nic.mac = *mac;
  if (nic.kind == NicDescription::Kind::kVpd) {
    ParseVpdKeys(s, nic);
  } else {
    for (const char *key : kVpdKeys)
      if (s.Has(key)) s.Fail(key, "only VPD controllers (nic = \"vpd\") have a VPD");
  }
  return nic;
}

}  // namespace sim
