#include "sim/report/pci_express.h"

#include <fmt/format.h>

#include <charconv>
#include <optional>

namespace sim {

namespace {

using nlohmann::json;

// A register of the report ("0x10008CE4"); nullopt when it is not one.
std::optional<uint32_t> Register(const json &registers, const char *name) {
  if (!registers.is_object() || !registers.contains(name) || !registers[name].is_string())
    return std::nullopt;
  const std::string text = registers[name].get<std::string>();
  uint32_t value = 0;
  if (text.size() < 3 || text.compare(0, 2, "0x") != 0) return std::nullopt;
  auto [end, error] = std::from_chars(text.data() + 2, text.data() + text.size(), value, 16);
  if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
  return value;
}

unsigned Bits(uint32_t value, unsigned low, unsigned count) {
  return value >> low & ((1u << count) - 1);
}

std::string Flag(const char *name, uint32_t value, unsigned bit) {
  return fmt::format("{}{}", name, Bits(value, bit, 1) ? '+' : '-');
}

const char *PortType(unsigned type) {
  switch (type) {
    case 0x0:
      return "Endpoint";
    case 0x1:
      return "Legacy Endpoint";
    case 0x4:
      return "Root Port";
    case 0x5:
      return "Upstream Port";
    case 0x6:
      return "Downstream Port";
    case 0x7:
      return "PCI-Express to PCI/PCI-X Bridge";
    case 0x8:
      return "PCI/PCI-X to PCI-Express Bridge";
    case 0x9:
      return "Root Complex Integrated Endpoint";
    case 0xA:
      return "Root Complex Event Collector";
    default:
      return "Unknown type";
  }
}

std::string Bytes128(unsigned code) {
  return code <= 5 ? fmt::format("{} bytes", 128u << code) : "unknown";
}

std::string LinkSpeed(unsigned code) {
  static const char *const kSpeeds[] = {"unknown", "2.5GT/s", "5GT/s", "8GT/s",
                                        "16GT/s",  "32GT/s",  "64GT/s"};
  return code < std::size(kSpeeds) ? kSpeeds[code] : "unknown";
}

// Acceptable latencies of DevCap and exit latencies of LnkCap, by their 3-bit codes.
const char *const kL0sAcceptable[] = {"<64ns", "<128ns", "<256ns", "<512ns",
                                      "<1us",  "<2us",   "<4us",   "unlimited"};
const char *const kL1Acceptable[] = {"<1us",  "<2us",  "<4us",  "<8us",
                                     "<16us", "<32us", "<64us", "unlimited"};
const char *const kL0sExit[] = {"<64ns", "<128ns", "<256ns", "<512ns",
                                "<1us",  "<2us",   "<4us",   ">4us"};
const char *const kL1Exit[] = {"<1us", "<2us", "<4us", "<8us", "<16us", "<32us", "<64us", ">64us"};

const char *Aspm(unsigned code) {
  static const char *const kAspm[] = {"not supported", "L0s", "L1", "L0s L1"};
  return kAspm[code & 3];
}

const char *AspmControl(unsigned code) {
  static const char *const kAspm[] = {"Disabled", "L0s Enabled", "L1 Enabled", "L0s L1 Enabled"};
  return kAspm[code & 3];
}

}  // namespace

json ExpressRegisters(const PcieFunction &f, unsigned at) {
  auto word = [&](unsigned offset) {
    return fmt::format("0x{:04X}", f.Word(static_cast<uint16_t>(at + offset)));
  };
  auto dword = [&](unsigned offset) {
    return fmt::format("0x{:08X}", f.Dword(static_cast<uint16_t>(at + offset)));
  };
  return {{"capabilities", word(0x02)},       {"device_capabilities", dword(0x04)},
          {"device_control", word(0x08)},     {"device_status", word(0x0A)},
          {"link_capabilities", dword(0x0C)}, {"link_control", word(0x10)},
          {"link_status", word(0x12)}};
}

std::string ExpressTitle(const json &registers) {
  std::optional<uint32_t> caps = Register(registers, "capabilities");
  if (!caps) return "";
  unsigned type = Bits(*caps, 4, 4);
  // Ports below which a slot may be: whether one is.
  std::string slot =
      type == 0x4 || type == 0x6 ? fmt::format(" (Slot{})", Bits(*caps, 8, 1) ? '+' : '-') : "";
  return fmt::format(" (v{}) {}{}, MSI {:02x}", Bits(*caps, 0, 4), PortType(type), slot,
                     Bits(*caps, 9, 5));
}

void ExpressLines(const json &registers, const std::string &indent, std::string &out) {
  const std::string more = indent + "        ";
  if (auto cap = Register(registers, "device_capabilities")) {
    out += fmt::format("{}DevCap: MaxPayload {}, PhantFunc {}, Latency L0s {}, L1 {}\n", indent,
                       Bytes128(Bits(*cap, 0, 3)), Bits(*cap, 3, 2),
                       kL0sAcceptable[Bits(*cap, 6, 3)], kL1Acceptable[Bits(*cap, 9, 3)]);
    out += fmt::format("{}{} {} {} {} {} {}\n", more, Flag("ExtTag", *cap, 5),
                       Flag("AttnBtn", *cap, 12), Flag("AttnInd", *cap, 13),
                       Flag("PwrInd", *cap, 14), Flag("RBE", *cap, 15), Flag("FLReset", *cap, 28));
  }
  if (auto ctl = Register(registers, "device_control")) {
    out += fmt::format("{}DevCtl: {} {} {} {}\n", indent, Flag("CorrErr", *ctl, 0),
                       Flag("NonFatalErr", *ctl, 1), Flag("FatalErr", *ctl, 2),
                       Flag("UnsupReq", *ctl, 3));
    out += fmt::format("{}{} {} {} {} {}\n", more, Flag("RlxdOrd", *ctl, 4),
                       Flag("ExtTag", *ctl, 8), Flag("PhantFunc", *ctl, 9),
                       Flag("AuxPwr", *ctl, 10), Flag("NoSnoop", *ctl, 11));
    out += fmt::format("{}MaxPayload {}, MaxReadReq {}\n", more, Bytes128(Bits(*ctl, 5, 3)),
                       Bytes128(Bits(*ctl, 12, 3)));
  }
  if (auto sta = Register(registers, "device_status"))
    out +=
        fmt::format("{}DevSta: {} {} {} {} {} {}\n", indent, Flag("CorrErr", *sta, 0),
                    Flag("NonFatalErr", *sta, 1), Flag("FatalErr", *sta, 2),
                    Flag("UnsupReq", *sta, 3), Flag("AuxPwr", *sta, 4), Flag("TransPend", *sta, 5));
  if (auto cap = Register(registers, "link_capabilities")) {
    out += fmt::format(
        "{}LnkCap: Port #{}, Speed {}, Width x{}, ASPM {}, Exit Latency L0s {}, "
        "L1 {}\n",
        indent, Bits(*cap, 24, 8), LinkSpeed(Bits(*cap, 0, 4)), Bits(*cap, 4, 6),
        Aspm(Bits(*cap, 10, 2)), kL0sExit[Bits(*cap, 12, 3)], kL1Exit[Bits(*cap, 15, 3)]);
    out += fmt::format("{}{} {} {} {} {}\n", more, Flag("ClockPM", *cap, 18),
                       Flag("Surprise", *cap, 19), Flag("LLActRep", *cap, 20),
                       Flag("BwNot", *cap, 21), Flag("ASPMOptComp", *cap, 22));
  }
  if (auto ctl = Register(registers, "link_control"))
    out += fmt::format("{}LnkCtl: ASPM {}; RCB {} bytes, {} {}\n", indent,
                       AspmControl(Bits(*ctl, 0, 2)), Bits(*ctl, 3, 1) ? 128 : 64,
                       Flag("Disabled", *ctl, 4), Flag("CommClk", *ctl, 6));
  if (auto sta = Register(registers, "link_status")) {
    out += fmt::format("{}LnkSta: Speed {}, Width x{}\n", indent, LinkSpeed(Bits(*sta, 0, 4)),
                       Bits(*sta, 4, 6));
    out += fmt::format("{}{} {} {} {} {}\n", more, Flag("Train", *sta, 11),
                       Flag("SlotClk", *sta, 12), Flag("DLActive", *sta, 13),
                       Flag("BWMgmt", *sta, 14), Flag("ABWMgmt", *sta, 15));
  }
}

}  // namespace sim
