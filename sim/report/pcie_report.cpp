#include "sim/report/pcie_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "sim/report/pci_detail.h"
#include "sim/report/pci_names.h"

namespace sim {

namespace {

using nlohmann::json;

std::string Kind(const PcieFunction &f) {
  uint32_t class_code = f.Dword(pcie_reg::kRevision) >> 8;
  if (f.IsBridge()) return "bridge";
  if (class_code >> 8 == 0x0600) return "host bridge";
  return "endpoint";
}

std::string ClassName(uint32_t class_code) {
  switch (class_code >> 16) {
    case 0x01:
      return "storage controller";
    case 0x02:
      return "network controller";
    case 0x03:
      return "display controller";
    case 0x06:
      return "bridge";
    default:
      return "device";
  }
}

json FunctionReport(uint16_t address, const PcieFunction &f) {
  using namespace pcie_reg;
  uint32_t class_code = f.Dword(kRevision) >> 8;
  json out = json::object();
  out["address"] = PciAddressText(address);
  out["bus"] = address >> 8;
  out["device"] = (address >> 3) & 0x1F;
  out["function"] = address & 7;
  out["kind"] = Kind(f);
  out["vendor"] = fmt::format("{:04x}", f.Word(kId));
  out["device_id"] = fmt::format("{:04x}", f.Word(kId + 2));
  out["class_code"] = fmt::format("{:06x}", class_code);
  out["class"] = ClassName(class_code);
  out["class_name"] = PciClassName(class_code);
  out["command"] = fmt::format("0x{:04X}", f.Word(kCommand));
  out["bar0"] = fmt::format("0x{:08X}", f.Dword(kBar0));
  out["capabilities_pointer"] = fmt::format("0x{:02X}", f.Byte(kCapabilitiesPointer));
  if (f.IsBridge()) {
    out["secondary"] = f.Byte(kSecondaryBus);
    out["subordinate"] = f.Byte(kSubordinateBus);
    out["rom"] = fmt::format("0x{:08X}", f.Dword(kBridgeExpansionRom));
  } else {
    out["subsystem"] = fmt::format("{:04x}:{:04x}", f.Word(kSubsystem), f.Word(kSubsystem + 2));
    out["rom"] = fmt::format("0x{:08X}", f.Dword(kExpansionRom));
  }
  out.update(PcieFunctionDetail(f));
  return out;
}

// The bridge a function sits behind: the deepest one whose bus range holds the function's bus.
// A bridge's children lie on higher buses than the bridge itself, which also keeps this acyclic.
int ParentOf(const json &functions, size_t child) {
  unsigned bus = functions[child]["bus"];
  int parent = -1;
  for (size_t i = 0; i < functions.size(); ++i) {
    const json &b = functions[i];
    if (!b.contains("secondary") || b["bus"].get<unsigned>() >= bus) continue;
    if (bus < b["secondary"].get<unsigned>() || bus > b["subordinate"].get<unsigned>()) continue;
    if (parent < 0 || b["secondary"] > functions[parent]["secondary"]) parent = static_cast<int>(i);
  }
  return parent;
}

std::string Label(const json &f) {
  std::string text =
      fmt::format("{} [{}:{}] {} (class {})", f["address"].get<std::string>(),
                  f["vendor"].get<std::string>(), f["device_id"].get<std::string>(),
                  f["class_name"].get<std::string>(), f["class_code"].get<std::string>());
  if (f.contains("secondary"))
    text += fmt::format(" [{:02x}-{:02x}]", f["secondary"].get<unsigned>(),
                        f["subordinate"].get<unsigned>());
  if (f["kind"] == "endpoint") text += " subsystem " + f["subsystem"].get<std::string>();
  return text;
}

void DrawTree(const json &functions, const std::vector<int> &parents,
              const std::vector<size_t> &nodes, const std::string &prefix, std::string &out) {
  for (size_t n = 0; n < nodes.size(); ++n) {
    bool last = n + 1 == nodes.size();
    out += prefix + (last ? "\\-" : "+-") + Label(functions[nodes[n]]) + "\n";
    std::vector<size_t> children;
    for (size_t i = 0; i < functions.size(); ++i)
      if (parents[i] == static_cast<int>(nodes[n])) children.push_back(i);
    DrawTree(functions, parents, children, prefix + (last ? "  " : "| "), out);
  }
}

}  // namespace

json PcieFabricReport(const PcieFabric &fabric, const PcieFabricDescription &description) {
  json out = json::object();
  out["ecam_base"] = fmt::format("0x{:X}", PcieFabric::kEcamBase);
  // The ranges as the chip reports them, which is what the firmware sees.
  json &root_complexes = out["root_complexes"] = json::array();
  for (const auto &rc : description.root_complexes) {
    uint32_t range = fabric.HostBridge().Indirect(PcieHostBridge::kBusRangeRegister + 4 * rc.index);
    json &row = root_complexes.emplace_back(json::object());
    row["index"] = rc.index;
    row["first_bus"] = (range >> 16) & 0xFF;
    row["last_bus"] = range >> 24;
  }
  json &functions = out["functions"] = json::array();
  for (const auto &[address, function] : fabric.Functions())
    functions.push_back(FunctionReport(address, *function));
  return out;
}

json ListedPcieFunctions(const json &functions, std::string *unlisted) {
  json listed = json::array();
  for (const auto &f : functions) {
    if (f.value("vendor", "") != "ffff") {
      listed.push_back(f);
    } else if (unlisted) {
      *unlisted += (unlisted->empty() ? "" : " ") + f.value("address", "?");
    }
  }
  return listed;
}

void RenderPcieTree(const json &boot, std::string &out) {
  if (!boot.contains("pcie")) return;
  const json &pcie = boot["pcie"];
  std::string unlisted;
  const json functions = ListedPcieFunctions(pcie["functions"], &unlisted);
  out += fmt::format("  PCIe (ECAM at {})\n", pcie["ecam_base"].get<std::string>());
  std::vector<int> parents;
  for (size_t i = 0; i < functions.size(); ++i) parents.push_back(ParentOf(functions, i));
  std::vector<bool> drawn(functions.size(), false);
  auto draw_group = [&](const std::string &title, unsigned first, unsigned last) {
    std::vector<size_t> tops;
    for (size_t i = 0; i < functions.size(); ++i) {
      unsigned bus = functions[i]["bus"];
      if (parents[i] < 0 && !drawn[i] && bus >= first && bus <= last) {
        tops.push_back(i);
        drawn[i] = true;
      }
    }
    out += "    " + title + "\n";
    DrawTree(functions, parents, tops, "     ", out);
  };
  for (const auto &rc : pcie["root_complexes"]) {
    unsigned first = rc["first_bus"], last = rc["last_bus"];
    draw_group(fmt::format("root complex {}, buses {:02x}-{:02x}", rc["index"].get<unsigned>(),
                           first, last),
               first, last);
  }
  bool others = false;
  for (size_t i = 0; i < functions.size(); ++i) others = others || (parents[i] < 0 && !drawn[i]);
  if (others) draw_group("outside every root complex's bus range", 0, 255);
  if (!unlisted.empty())
    out += fmt::format("    not listed, their vendor ID reads 0xFFFF: {}\n", unlisted);
}

}  // namespace sim
