#include "sim/report/pci_detail.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "sim/devices/nic_vpd.h"
#include "sim/io/hex_text.h"
#include "sim/report/pci_express.h"
#include "sim/report/pci_names.h"
#include "sim/report/pcie_report.h"

namespace sim {

namespace {

using nlohmann::json;

// Bit 4 of the status register. While it is clear the byte at offset 0x34 is not taken as a
// pointer.
constexpr uint16_t kStatusCapabilityList = 0x10;
constexpr uint16_t kFirstExtendedCapability = 0x100;
// A capability list longer than the space can hold loops; stop there as lspci does.
constexpr unsigned kMaxCapabilities = 48;
// Headers are dword aligned, so the range 0x100..0xFFC has room for (0x1000 - 0x100) / 4 = 960 of
// them; the 48 above is (0x100 - 0x40) / 4 in the same way.
constexpr unsigned kMaxExtendedCapabilities = 960;
// The VPD address register has 15 bits.
constexpr size_t kVpdSpace = 0x8000;


// Reads back what the Hex helpers wrote; base 16 accepts the 0x prefix. A value that is not a
// string, or has no hex digits, throws.
uint64_t ParseHex(const json &j) {
  return std::stoull(j.get<std::string>(), nullptr, 16);
}

// Base address registers: six on an endpoint, two on a bridge. A 64-bit memory BAR takes the
// register after it as its upper half. Registers that read 0 are not listed, as lspci does.
json Bars(const PcieFunction &f) {
  json out = json::array();
  unsigned count = f.IsBridge() ? 2 : 6;
  for (unsigned i = 0; i < count; ++i) {
    uint16_t reg = static_cast<uint16_t>(pcie_reg::kBar0 + 4 * i);
    uint32_t low = f.Dword(reg);
    bool io = (low & 1) != 0;
    bool wide = !io && (low & 6) == 4 && i + 1 < count;
    uint64_t address = io ? low & ~3u : low & ~0xFu;
    if (wide) address |= static_cast<uint64_t>(f.Dword(reg + 4)) << 32;
    if (low != 0 || address != 0) {
      json &bar = out.emplace_back(json::object());
      bar["index"] = i;
      bar["register"] = HexText(reg, 2);
      bar["value"] = HexText(low, 8);
      bar["space"] = io ? "io" : "memory";
      bar["address"] = fmt::format("0x{:X}", address);
      if (!io) {
        bar["bits"] = wide ? 64 : 32;
        bar["prefetchable"] = (low & 8) != 0;
      }
    }
    if (wide) ++i;
  }
  return out;
}

// The list from offset 0x34, as lspci walks it: pointers with their low two bits cleared, an end
// at 0, a problem when a pointer leaves the capability area or comes back to an entry seen.
void Capabilities(const PcieFunction &f, json &out) {
  out["capabilities"] = json::array();
  if ((f.Word(pcie_reg::kStatus) & kStatusCapabilityList) == 0) return;
  std::set<unsigned> seen;
  unsigned at = f.Byte(pcie_reg::kCapabilitiesPointer) & 0xFC;
  while (at != 0) {
    if (at < 0x40) {
      out["capability_list_problem"] = fmt::format("pointer {} into the header", HexText(at, 2));
      return;
    }
    if (!seen.insert(at).second || seen.size() > kMaxCapabilities) {
      out["capability_list_problem"] = fmt::format("loops back to {}", HexText(at, 2));
      return;
    }
    uint8_t id = f.Byte(static_cast<uint16_t>(at));
    json &capability = out["capabilities"].emplace_back(json::object());
    capability["offset"] = HexText(at, 2);
    capability["id"] = HexText(id, 2);
    capability["name"] = PciCapabilityName(id);
    if (id == kCapabilityExpress) capability["express"] = ExpressRegisters(f, at);
    at = f.Byte(static_cast<uint16_t>(at + 1)) & 0xFC;
  }
}

// From offset 0x100: ID in bits 15..0, version in 19..16, the next offset in 31..20. A header of
// 0 or all ones means there is no list.
void ExtendedCapabilities(const PcieFunction &f, json &out) {
  json list = json::array();
  std::set<unsigned> seen;
  unsigned at = kFirstExtendedCapability;
  while (at != 0) {
    if (at < kFirstExtendedCapability) {
      out["extended_capability_list_problem"] = fmt::format("pointer {} below 0x100", HexText(at, 4));
      break;
    }
    uint32_t header = f.Dword(static_cast<uint16_t>(at));
    if (header == 0 || header == 0xFFFFFFFF) break;
    if (!seen.insert(at).second || seen.size() > kMaxExtendedCapabilities) {
      out["extended_capability_list_problem"] = fmt::format("loops back to {}", HexText(at, 4));
      break;
    }
    uint16_t id = header & 0xFFFF;
    json &capability = list.emplace_back(json::object());
    capability["offset"] = HexText(at, 4);
    capability["id"] = HexText(id, 4);
    capability["version"] = header >> 16 & 0xF;
    capability["name"] = PciExtendedCapabilityName(id);
    at = (header >> 20) & 0xFFC;
  }
  out["extended_capabilities"] = std::move(list);
}

// VPD text as lspci prints it: printable characters as they are, others as \xNN.
std::string VpdText(const uint8_t *data, size_t size) {
  std::string out;
  for (size_t i = 0; i < size; ++i) {
    // The backslash is escaped too, as \x5C, so an escape in the output cannot be confused with
    // the same characters in the data. The result is plain ASCII, which keeps the JSON valid UTF-8
    // whatever bytes the VPD holds.
    if (data[i] >= 0x20 && data[i] < 0x7F && data[i] != '\\')
      out += static_cast<char>(data[i]);
    else
      out += fmt::format("\\x{:02X}", data[i]);
  }
  return out;
}

// The keywords of one VPD-R or VPD-W resource, whose data spans [from, to) of the image.
json VpdKeywords(const std::vector<uint8_t> &image, size_t from, size_t to, json &vpd) {
  json out = json::array();
  size_t at = from;
  while (at < to) {
    // A keyword header is three bytes: two characters and a length. Fewer left over cannot be a
    // field, and the check keeps the reads below inside the resource.
    if (to - at < 3) {
      vpd["problems"].push_back(fmt::format("keyword at 0x{:X} cut short", at));
      break;
    }
    std::string keyword = VpdText(&image[at], 2);
    size_t length = image[at + 2];
    size_t value = at + 3;
    // The bound is the resource's end, not the image's, so a wrong length cannot take in bytes of
    // the next resource. Fields already decoded are kept.
    if (value + length > to) {
      vpd["problems"].push_back(
          fmt::format("keyword {} at 0x{:X} runs past its resource", keyword, at));
      break;
    }
    json field = json::object();
    field["keyword"] = keyword;
    field["name"] = VpdKeywordName(keyword);
    field["offset"] = at;
    if (keyword == "RV" && length >= 1) {
      // The checksum byte makes the sum of every byte from the start of the VPD through it zero.
      uint8_t sum = 0;
      // The sum starts at image offset 0, not at this resource, and includes image[value], the
      // checksum byte itself. It wraps at 8 bits: if the bytes before add up to 0xF0, a checksum
      // byte of 0x10 makes it "good".
      for (size_t i = 0; i <= value; ++i) sum = static_cast<uint8_t>(sum + image[i]);
      field["checksum"] = sum == 0 ? "good" : "bad";
      field["reserved"] = length - 1;
      vpd["checksum"] = field["checksum"];
    } else if (keyword == "RW") {
      field["free"] = length;
    } else {
      field["value"] = VpdText(&image[value], length);
    }
    out.push_back(std::move(field));
    // A "PN" field at 0x10 with length 4 has its value at 0x13..0x16, and the next keyword starts
    // at 0x17.
    at = value + length;
  }
  return out;
}

// I/O entries return early because Bars gives "bits" and "prefetchable" to memory entries only.
std::string BarText(const json &bar) {
  uint64_t address = ParseHex(bar["address"]);
  std::string where = address == 0 ? "<unassigned>" : fmt::format("{:x}", address);
  if (bar["space"] == "io") return fmt::format("I/O ports at {}", where);
  return fmt::format("Memory at {} ({}-bit, {})", where, bar["bits"].get<unsigned>(),
                     bar["prefetchable"].get<bool>() ? "prefetchable" : "non-prefetchable");
}

// Follows lspci's notation: a plus for a set bit, a minus for a clear one.
std::string Flag(const char *name, bool on) {
  return fmt::format("{}{}", name, on ? '+' : '-');
}

// The position of a name in the table is its bit number, so the order must not change. A command
// of 0x0006 prints I/O-, Mem+, BusMaster+ and the rest with a minus.
std::string ControlText(unsigned command) {
  static const char *const kBits[] = {"I/O",     "Mem",      "BusMaster", "SpecCycle",
                                      "MemWINV", "VGASnoop", "ParErr",    "Stepping",
                                      "SERR",    "FastB2B",  "DisINTx"};
  std::string out = "Control:";
  for (unsigned i = 0; i < 11; ++i) out += " " + Flag(kBits[i], command >> i & 1);
  return out;
}

// Printed in lspci's order rather than bit order, which is why bit 3 (INTx) comes last. DEVSEL is
// the two-bit field 10..9, so the four table entries cover every index.
std::string StatusText(unsigned status) {
  static const char *const kDevsel[] = {"fast", "medium", "slow", "??"};
  return fmt::format("Status: {} {} {} {} {} DEVSEL={} {} {} {} {} {} {}",
                     Flag("Cap", status >> 4 & 1), Flag("66MHz", status >> 5 & 1),
                     Flag("UDF", status >> 6 & 1), Flag("FastB2B", status >> 7 & 1),
                     Flag("ParErr", status >> 8 & 1), kDevsel[status >> 9 & 3],
                     Flag(">TAbort", status >> 11 & 1), Flag("<TAbort", status >> 12 & 1),
                     Flag("<MAbort", status >> 13 & 1), Flag(">SERR", status >> 14 & 1),
                     Flag("<PERR", status >> 15 & 1), Flag("INTx", status >> 3 & 1));
}

// Gives "Intel Corporation Device [8086:1572]"; for a vendor without a name the text starts at
// "Device".
std::string Named(uint16_t vendor, uint16_t device) {
  std::string name = PciVendorName(vendor);
  return fmt::format("{}{}Device [{:04x}:{:04x}]", name, name.empty() ? "" : " ", vendor, device);
}

// Takes the object DecodeVpdImage returns and relies on "read_only", "read_write", "problems" and
// "end" being there even for an empty image. A field's kind is told by which key VpdKeywords gave
// it: "checksum", "free" or "value".
void VpdLines(const json &vpd, std::string &out) {
  const std::string in = "        ";
  if (vpd.contains("identifier"))
    out += in + "Product Name: " + vpd["identifier"].get<std::string>() + "\n";
  auto fields = [&](const char *title, const json &list) {
    if (list.empty()) return;
    out += in + title + "\n";
    for (const auto &f : list) {
      std::string keyword = f["keyword"], name = f["name"];
      if (f.contains("checksum"))
        out += fmt::format("{}  [{}] {}: checksum {}, {} byte(s) reserved\n", in, keyword, name,
                           f["checksum"].get<std::string>(), f["reserved"].get<size_t>());
      else if (f.contains("free"))
        out += fmt::format("{}  [{}] {}: {} byte(s) free\n", in, keyword, name,
                           f["free"].get<size_t>());
      else
        out += fmt::format("{}  [{}] {}: {}\n", in, keyword, name, f["value"].get<std::string>());
    }
  };
  fields("Read-only fields:", vpd["read_only"]);
  fields("Read/write fields:", vpd["read_write"]);
  for (const auto &p : vpd["problems"]) out += in + "Problem: " + p.get<std::string>() + "\n";
  if (vpd["end"].get<bool>()) out += in + "End\n";
}

// vpd_same_as: the function whose VPD, the same as this one's, was printed already.
void FunctionText(const json &f, const std::string &vpd_same_as, std::string &out) {
  uint32_t class_code = static_cast<uint32_t>(ParseHex(f["class_code"]));
  uint16_t vendor = static_cast<uint16_t>(ParseHex(f["vendor"]));
  uint16_t device = static_cast<uint16_t>(ParseHex(f["device_id"]));
  out += fmt::format("    {} {} [{:04x}]: {}\n", f["address"].get<std::string>(),
                     f["class_name"].get<std::string>(), class_code >> 8, Named(vendor, device));
  const std::string in = "      ";
  if (f.contains("subsystem")) {
    std::string s = f["subsystem"];
    auto sub_vendor = static_cast<uint16_t>(std::stoul(s.substr(0, 4), nullptr, 16));
    auto sub_device = static_cast<uint16_t>(std::stoul(s.substr(5), nullptr, 16));
    if (sub_vendor != 0 && sub_vendor != 0xFFFF)
      out += in + "Subsystem: " + Named(sub_vendor, sub_device) + "\n";
  }
  out += in + ControlText(static_cast<unsigned>(ParseHex(f["command"]))) + "\n";
  out += in + StatusText(static_cast<unsigned>(ParseHex(f["status"]))) + "\n";
  if (f.contains("secondary"))
    out += fmt::format("{}Bus: primary={:02x}, secondary={:02x}, subordinate={:02x}\n", in,
                       f["primary"].get<unsigned>(), f["secondary"].get<unsigned>(),
                       f["subordinate"].get<unsigned>());
  for (const auto &bar : f["bars"])
    out += fmt::format("{}Region {}: {}\n", in, bar["index"].get<unsigned>(), BarText(bar));
  uint32_t rom = static_cast<uint32_t>(ParseHex(f["rom"]));
  if (rom & ~0x7FFu)
    out += fmt::format("{}Expansion ROM at {:x} [{}]\n", in, rom & ~0x7FFu,
                       rom & 1 ? "enabled" : "disabled");
  for (const auto &c : f["capabilities"]) {
    std::string name = c["name"];
    out += fmt::format("{}Capabilities: [{:02x}] {}{}\n", in, ParseHex(c["offset"]),
                       name.empty() ? fmt::format("#{:02x}", ParseHex(c["id"])) : name,
                       c.contains("express") ? ExpressTitle(c["express"]) : "");
    if (c["id"] == "0x03" && f.contains("vpd")) {
      if (vpd_same_as.empty())
        VpdLines(f["vpd"], out);
      else
        out += fmt::format("{}  the same VPD as {}\n", in, vpd_same_as);
    }
    if (c.contains("express")) ExpressLines(c["express"], in + "  ", out);
  }
  if (f.contains("capability_list_problem"))
    out += in + "Capabilities: list " + f["capability_list_problem"].get<std::string>() + "\n";
  for (const auto &c : f["extended_capabilities"]) {
    std::string name = c["name"];
    out += fmt::format(
        "{}Capabilities: [{:03x} v{}] {}\n", in, ParseHex(c["offset"]),
        c["version"].get<unsigned>(),
        name.empty() ? fmt::format("Extended Capability ID {:#x}", ParseHex(c["id"])) : name);
  }
  if (f.contains("extended_capability_list_problem"))
    out += in + "Capabilities: extended list " +
           f["extended_capability_list_problem"].get<std::string>() + "\n";
}

}  // namespace

// Walks the resources from offset 0, looking at no more than the first 0x8000 bytes. Every result
// key except "identifier" gets a default first, so each early return yields a complete object. A
// bad resource ends the walk, while a bad keyword ends only its own resource. An empty image gives
// just "no end tag".
json DecodeVpdImage(const std::vector<uint8_t> &whole) {
  std::vector<uint8_t> image(whole.begin(),
                             whole.begin() + static_cast<long>(std::min(whole.size(), kVpdSpace)));
  json vpd = json::object();
  vpd["read_only"] = json::array();
  vpd["read_write"] = json::array();
  vpd["checksum"] = "missing";
  vpd["end"] = false;
  vpd["problems"] = json::array();
  size_t at = 0;
  while (at < image.size()) {
    uint8_t tag = image[at];
    if ((tag & 0x80) == 0) {
      // Small resource: name in bits 6..3, length in 2..0. The end tag closes the VPD.
      if ((tag >> 3 & 0xF) == 0xF) {
        // Only the name bits are compared, so 0x78 and 0x79 both count as the end tag. Bytes after
        // it are not looked at.
        vpd["end"] = true;
        return vpd;
      }
      vpd["problems"].push_back(fmt::format("unexpected resource 0x{:02X} at 0x{:X}", tag, at));
      return vpd;
    }
    if (image.size() - at < 3) {
      vpd["problems"].push_back(fmt::format("resource header at 0x{:X} cut short", at));
      return vpd;
    }
    // Large resources have a three-byte header: the tag, then the length with its low byte first.
    // 0x82 0x0A 0x00 at offset 0 means ten bytes of data at 3 and the next tag at 13.
    size_t length = image[at + 1] | static_cast<size_t>(image[at + 2]) << 8;
    size_t data = at + 3;
    // Erased memory ends here: a tag of 0xFF comes with length 0xFFFF, more than the 0x8000 bytes
    // kept.
    if (data + length > image.size()) {
      vpd["problems"].push_back(
          fmt::format("resource 0x{:02X} at 0x{:X} runs past the image", tag, at));
      return vpd;
    }
    switch (tag) {
      case 0x82:
        vpd["identifier"] = VpdText(&image[data], length);
        break;
      case 0x90:
        for (auto &k : VpdKeywords(image, data, data + length, vpd))
          vpd["read_only"].push_back(std::move(k));
        break;
      case 0x91:
        for (auto &k : VpdKeywords(image, data, data + length, vpd))
          vpd["read_write"].push_back(std::move(k));
        break;
      default:
        vpd["problems"].push_back(fmt::format("unknown resource 0x{:02X} at 0x{:X}", tag, at));
        return vpd;
    }
    // Uses the resource's own length, not where VpdKeywords stopped, so the walk goes on correctly
    // after a broken keyword.
    at = data + length;
  }
  vpd["problems"].push_back("no end tag");
  return vpd;
}

json PcieFunctionDetail(const PcieFunction &f) {
  json out = json::object();
  out["revision"] = HexText(f.Byte(pcie_reg::kRevision), 2);
  out["header_type"] = HexText(f.Byte(pcie_reg::kHeaderType), 2);
  out["status"] = HexText(f.Word(pcie_reg::kStatus), 4);
  out["bars"] = Bars(f);
  if (f.IsBridge()) out["primary"] = f.Byte(pcie_reg::kPrimaryBus);
  Capabilities(f, out);
  ExtendedCapabilities(f, out);
  if (const auto *vpd = dynamic_cast<const VpdNic *>(&f)) out["vpd"] = DecodeVpdImage(vpd->Image());
  return out;
}

void RenderPcieDetail(const json &boot, std::string &out) {
  if (!boot.contains("pcie")) return;
  out += "  PCIe functions in detail\n";
  // Functions of one controller often share one VPD: printed in full once, then named.
  std::vector<std::pair<const json *, std::string>> vpds_shown;
  for (const json *listed : ListedPcieFunctions(boot["pcie"]["functions"])) {
    const json &f = *listed;
    std::string same_as;
    if (f.contains("vpd")) {
      auto shown = std::find_if(vpds_shown.begin(), vpds_shown.end(),
                                [&](const auto &v) { return *v.first == f["vpd"]; });
      if (shown != vpds_shown.end())
        same_as = shown->second;
      else
        vpds_shown.emplace_back(&f["vpd"], f.value("address", "?"));
    }
    FunctionText(f, same_as, out);
  }
}

}  // namespace sim
