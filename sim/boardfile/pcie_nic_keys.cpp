/*
 * Describes the network-controller keys of a PCIe function as schema data and reads them into a
 * NicDescription. NicKeySchemas supplies the descriptions; ParseNicKeys settles the kind and the
 * address, then passes VPD controllers to ParseVpdKeys, which chooses the source of the VPD image.
 * The function's capabilities must be filled in before ParseNicKeys is called, since an image is
 * checked against them.
 */
#include "sim/boardfile/pcie_nic_keys.h"

#include <fmt/format.h>

#include <algorithm>
#include <utility>
#include <vector>

#include "sim/devices/nic_vpd.h"

namespace sim {

namespace {

// The keys refused on controllers of other kinds. A new VPD key has to be added here, to the list
// in ParseNicKeys for entries without nic, and to NicKeySchemas.
constexpr const char *kVpdKeys[] = {"vpd", "vpd_keywords", "vpd_polls", "vpd_never_completes",
                                    "vpd_latency_us"};

std::vector<std::string> NicKindChoices() {
  return NicKindNames();
}

// The keywords are free keys, so the table has no fixed key list. The two ranges are text;
// ParseVpdKeys does the checking.
const SchemaTable &VpdKeywordsSchema() {
  static const SchemaTable table{
      .path = "pcie.functions[].vpd_keywords",
      .title = "VPD-R keywords of a built VPD image",
      .meaning =
          "The image is built with the identifier string \"Onboard LAN\" and these "
          "keywords in its read-only resource, in key order.",
      .keys = {},
      .map_key = SchemaKey{.name = "<keyword>",
                           .type = KeyType::kString,
                           .meaning = "the keyword",
                           .range = "two characters"},
      .map_value = SchemaKey{.name = "(value)",
                             .type = KeyType::kString,
                             .meaning = "its value",
                             .range = "at most 255 bytes"},
  };
  return table;
}

// False for an empty list, so a function that gives a list with no entries counts as having no VPD
// capability.
bool HasVpdCapability(const PcieFunctionDescription &f) {
  return std::any_of(
      f.capabilities.begin(), f.capabilities.end(),
      [](const PcieCapabilityDescription &c) { return c.id == VpdNic::kVpdCapabilityId; });
}

// Takes the image from the raw bytes, from the keywords or, with neither, from the address. The
// capability check covers just the two image keys, so the default image is built even if the
// function's own list has no VPD capability.
void ParseVpdKeys(TomlSection &s, const PcieFunctionDescription &f, NicDescription &nic) {
  if (s.Has("vpd") && s.Has("vpd_keywords"))
    s.Fail("vpd_keywords", "give either the raw image (vpd) or its keywords, not both");
  // The model adds a VPD capability only to a function without a capability list of its own.
  for (const char *key : {"vpd", "vpd_keywords"})
    if (s.Has(key) && f.capabilities_given && !HasVpdCapability(f))
      s.Fail(key,
             "the function's capability list has no VPD capability (id 3), so the firmware "
             "cannot read this image");
  if (s.Has("vpd")) {
    nic.vpd = s.Bytes("vpd");
  } else if (s.Has("vpd_keywords")) {
    TomlSection table = s.Table("vpd_keywords");
    std::vector<std::pair<std::string, std::string>> keywords;
    for (const auto &key : table.Keys()) {
      if (key.size() != 2) table.Fail(key, "VPD keywords have two characters");
      std::string value = table.String(key, "");
      // The length of a VPD keyword is a single byte, so a longer value could not be encoded.
      if (value.size() > 0xFF) table.Fail(key, "a keyword value holds at most 255 bytes");
      keywords.push_back({key, value});
    }
    nic.vpd = BuildVpdImage("Onboard LAN", keywords);
  } else {
    // With no image key given, ParseNicKeys has already insisted on a mac, so the address used
    // here comes from the board file.
    nic.vpd = BuildVpdImage("Onboard LAN", FourPortVpdKeywords(nic.mac));
  }
  // The upper limits of the polls and of the latency are stated in NicKeySchemas; no bound is
  // passed here.
  nic.vpd_polls = static_cast<unsigned>(s.Integer("vpd_polls", nic.vpd_polls));
  nic.vpd_never_completes = s.Bool("vpd_never_completes", false);
  nic.vpd_latency_us = s.Integer("vpd_latency_us", 0);
}

}  // namespace

const std::vector<SchemaKey> &NicKeySchemas() {
  static const std::vector<SchemaKey> keys = {
      {.name = "nic",
       .type = KeyType::kChoice,
       .meaning = "the function is an onboard network controller of this kind",
       .choices = NicKindChoices},
      {.name = "mac",
       .type = KeyType::kMac,
       .meaning = "the address as the chip keeps it (other Broadcom chips: the address of "
                  "function 0; the 16D8: the chip's one address); required but for a VPD "
                  "controller given vpd or vpd_keywords"},
      {.name = "vpd",
       .type = KeyType::kBytes,
       .meaning = "VPD controllers: the raw VPD image, served from address 0",
       .max = VpdNic::kMaxImageBytes},
      {.name = "vpd_keywords",
       .type = KeyType::kTable,
       .meaning = "VPD controllers: the keywords of a built image instead of vpd; without "
                  "either, the image holds VA = \"4\" and V2..V5 = mac with 0..3 added to its "
                  "last octet",
       .table = &VpdKeywordsSchema()},
      {.name = "vpd_polls",
       .type = KeyType::kInteger,
       .meaning = "VPD controllers: the read of the address register that completes a VPD read",
       .fallback = "1",
       .max = 1u << 20},
      {.name = "vpd_never_completes",
       .type = KeyType::kBool,
       .meaning = "VPD controllers: no VPD read ever completes",
       .fallback = "false"},
      {.name = "vpd_latency_us",
       .type = KeyType::kInteger,
       .meaning = "VPD controllers: a VPD read completes no sooner than this after it was "
                  "started (virtual time)",
       .fallback = "0",
       .max = 10'000'000},
  };
  return keys;
}

// An entry without nic gives nullopt, but a stray controller key in it is an error, so that a
// forgotten nic does not silently leave a plain function.
std::optional<NicDescription> ParseNicKeys(TomlSection &s, const PcieFunctionDescription &f) {
  if (!s.Has("nic")) {
    for (const char *key :
         {"mac", "vpd", "vpd_keywords", "vpd_polls", "vpd_never_completes", "vpd_latency_us"})
      if (s.Has(key)) s.Fail(key, "belongs to a network controller; add nic = \"...\"");
    return std::nullopt;
  }
  NicDescription nic;
  // Dereferenced without a test, which relies on Choice accepting just the names from
  // NicKindChoices.
  nic.kind = *NicKindByName(s.Choice("nic", ""));
  bool vpd_given = s.Has("vpd") || s.Has("vpd_keywords");
  // The address may be left out in one case: a VPD controller whose image is given, as nothing has
  // to be derived from the address then. If mac is present it is still parsed and checked. A VPD
  // controller with just vpd_polls, for example, still needs a mac.
  if (nic.kind != NicDescription::Kind::kVpd || !vpd_given || s.Has("mac")) {
    if (!s.Has("mac")) s.Fail("mac", "is required for a network controller");
    auto mac = ParseMacText(s.String("mac", ""));
    if (!mac) s.Fail("mac", "is six hex octets separated by ':', as 00:11:22:33:44:55");
    nic.mac = *mac;
  }
  if (nic.kind == NicDescription::Kind::kVpd) {
    ParseVpdKeys(s, f, nic);
  } else {
    for (const char *key : kVpdKeys)
      if (s.Has(key)) s.Fail(key, "only VPD controllers (nic = \"vpd\") have a VPD");
  }
  return nic;
}

}  // namespace sim
