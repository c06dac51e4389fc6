/*
 * Describes a PCIe fabric as JSON and draws that JSON as an indented text tree. PcieFabricReport
 * reads the registers and stores plain fields; RenderPcieTree works from those fields alone, so a
 * key renamed on one side has to be renamed on the other. For drawing, the listed functions become
 * a flat vector of TreeNode, ParentOf links them by index into that vector, and DrawTree follows
 * the links downwards. The vector must be complete before the parents are worked out, since a
 * later change of order would break the indexes.
 */
#include "sim/report/pcie_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "sim/io/hex_text.h"
#include "sim/report/pci_detail.h"
#include "sim/report/pci_names.h"

namespace sim {

namespace {

using nlohmann::json;

// The class code is the upper 24 bits of the dword at kRevision, and a further shift by 8 drops
// its lowest byte, so 0x060000 is compared as 0x0600. IsBridge is asked first and wins over the
// class. Label compares against the text "endpoint", so the words returned here are part of the
// report's format.
std::string Kind(const PcieFunction &f) {
  uint32_t class_code = f.Dword(pcie_reg::kRevision) >> 8;
  if (f.IsBridge()) return "bridge";
  if (class_code >> 8 == 0x0600) return "host bridge";
  return "endpoint";
}

// Chooses by the base class alone, the top byte of the 24-bit code: 0x020000 >> 16 is 0x02, a
// network controller whatever its subclass.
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

json FunctionReport(uint16_t address, const PcieFunction &f, bool registers) {
  using namespace pcie_reg;
  uint32_t class_code = f.Dword(kRevision) >> 8;
  json out = json::object();
  // The 16-bit address packs the bus in bits 15-8, the device in bits 7-3 and the function in bits
  // 2-0: 0x0118 is bus 1, device 3, function 0.
  out["address"] = PciAddressText(address);
  out["bus"] = address >> 8;
  out["device"] = (address >> 3) & 0x1F;
  out["function"] = address & 7;
  out["kind"] = Kind(f);
  out["vendor"] = HexDigits(f.Word(kId), 4);
  out["device_id"] = HexDigits(f.Word(kId + 2), 4);
  out["class_code"] = HexDigits(class_code, 6);
  out["class"] = ClassName(class_code);
  out["class_name"] = PciClassName(class_code);
  out["command"] = HexText(f.Word(kCommand), 4);
  out["bar0"] = HexText(f.Dword(kBar0), 8);
  out["capabilities_pointer"] = HexText(f.Byte(kCapabilitiesPointer), 2);
  // The two kinds of function get different keys, and readers rely on it: NodeOf and Label take
  // the presence of "secondary" as the sign of a bridge.
  if (f.IsBridge()) {
    out["secondary"] = f.Byte(kSecondaryBus);
    out["subordinate"] = f.Byte(kSubordinateBus);
    out["rom"] = HexText(f.Dword(kBridgeExpansionRom), 8);
  } else {
    out["subsystem"] =
        HexDigits(f.Word(kSubsystem), 4) + ":" + HexDigits(f.Word(kSubsystem + 2), 4);
    out["rom"] = HexText(f.Dword(kExpansionRom), 8);
  }
  if (!registers) return out;
  // Moved over, not copied: the detail holds the function's largest parts (VPD, capabilities).
  json detail = PcieFunctionDetail(f);
  // A key that the detail shares with the summary above replaces the summary's value.
  for (auto &item : detail.items()) out[item.key()] = std::move(item.value());
  return out;
}

// A function of the tree: where it sits and the line that names it.
struct TreeNode {
  unsigned bus = 0;
  bool bridge = false;  // with the bus range behind it
  unsigned secondary = 0, subordinate = 0;
  std::string label;
};

// The bridge a function sits behind: the deepest one whose bus range holds the function's bus.
// A bridge's children lie on higher buses than the bridge itself, which also keeps this acyclic.
int ParentOf(const std::vector<TreeNode> &nodes, size_t child) {
  // Returns an index into nodes, or -1 for a function no bridge leads to. With bridges covering
  // 01-05 and 03-04, a function on bus 3 gets the second, because its secondary bus 3 is higher
  // than 1. Of two bridges with the same secondary bus the earlier one stays.
  unsigned bus = nodes[child].bus;
  int parent = -1;
  for (size_t i = 0; i < nodes.size(); ++i) {
    const TreeNode &b = nodes[i];
    // The test b.bus >= bus also rules out the function itself. A bridge whose range still reads
    // 00-00 becomes nobody's parent: bus 0 fails that test and higher buses lie outside the range.
    if (!b.bridge || b.bus >= bus || bus < b.secondary || bus > b.subordinate) continue;
    if (parent < 0 || b.secondary > nodes[parent].secondary) parent = static_cast<int>(i);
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
  // A host bridge has a "subsystem" field as well, but its label leaves it out; a bridge has none,
  // so the kind must be checked before the field is read.
  if (f["kind"] == "endpoint") text += " subsystem " + f["subsystem"].get<std::string>();
  return text;
}

TreeNode NodeOf(const json &f) {
  TreeNode node{.bus = f["bus"].get<unsigned>(), .label = Label(f)};
  if (auto secondary = f.find("secondary"); secondary != f.end()) {
    node.bridge = true;
    node.secondary = secondary->get<unsigned>();
    node.subordinate = f["subordinate"].get<unsigned>();
  }
  return node;
}

void DrawTree(const std::vector<TreeNode> &nodes, const std::vector<int> &parents,
              const std::vector<size_t> &drawn, const std::string &prefix, std::string &out) {
  // Here drawn holds the indexes of the siblings to draw at this level. Each one is followed at
  // once by its whole subtree, and an empty list ends the recursion. It ends only because the
  // parent links contain no cycle.
  for (size_t n = 0; n < drawn.size(); ++n) {
    bool last = n + 1 == drawn.size();
    out += prefix + (last ? "\\-" : "+-") + nodes[drawn[n]].label + "\n";
    std::vector<size_t> children;
    for (size_t i = 0; i < nodes.size(); ++i)
      if (parents[i] == static_cast<int>(drawn[n])) children.push_back(i);
    // Below a node with siblings still to come the prefix gains "| ", which carries the line down
    // to the next sibling; below the last one it gains two spaces.
    DrawTree(nodes, parents, children, prefix + (last ? "  " : "| "), out);
  }
}

}  // namespace

json PcieFabricReport(const PcieFabric &fabric, const PcieFabricDescription &description,
                      bool registers) {
  json out = json::object();
  out["ecam_base"] = fmt::format("0x{:X}", PcieFabric::kEcamBase);
  // The ranges as the chip reports them, which is what the firmware sees.
  json &root_complexes = out["root_complexes"] = json::array();
  for (const auto &rc : description.root_complexes) {
    // One 32-bit register per root complex, 4 apart, so index 2 is read at offset 8. The first bus
    // is in bits 23-16 and the last in bits 31-24: 0x3F200000 means buses 20-3f.
    uint32_t range = fabric.HostBridge().Indirect(PcieHostBridge::kBusRangeRegister + 4 * rc.index);
    json &row = root_complexes.emplace_back(json::object());
    row["index"] = rc.index;
    row["first_bus"] = (range >> 16) & 0xFF;
    row["last_bus"] = range >> 24;
  }
  json &functions = out["functions"] = json::array();
  for (const auto &[address, function] : fabric.Functions())
    functions.push_back(FunctionReport(address, *function, registers));
  return out;
}

// The pointers lead into the caller's functions array, which must outlive the result and stay
// unchanged. A function without a "vendor" field counts as listed.
std::vector<const json *> ListedPcieFunctions(const json &functions, std::string *unlisted) {
  std::vector<const json *> listed;
  for (const auto &f : functions) {
    if (f.value("vendor", "") != "ffff") {
      listed.push_back(&f);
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
  std::vector<TreeNode> nodes;
  for (const json *f : ListedPcieFunctions(pcie["functions"], &unlisted))
    nodes.push_back(NodeOf(*f));
  out += fmt::format("  PCIe (ECAM at {})\n", pcie["ecam_base"].get<std::string>());
  std::vector<int> parents;
  for (size_t i = 0; i < nodes.size(); ++i) parents.push_back(ParentOf(nodes, i));
  // Marks only the functions drawn at the top of a group. It keeps one from appearing twice when
  // bus ranges overlap and shows afterwards which were left over.
  std::vector<bool> drawn(nodes.size(), false);
  auto draw_group = [&](const std::string &title, unsigned first, unsigned last) {
    std::vector<size_t> tops;
    for (size_t i = 0; i < nodes.size(); ++i) {
      unsigned bus = nodes[i].bus;
      // Only functions without a parent are picked by bus; everything behind them comes through
      // the parent links, even on a bus outside the group's range.
      if (parents[i] < 0 && !drawn[i] && bus >= first && bus <= last) {
        tops.push_back(i);
        drawn[i] = true;
      }
    }
    out += "    " + title + "\n";
    DrawTree(nodes, parents, tops, "     ", out);
  };
  for (const auto &rc : pcie["root_complexes"]) {
    unsigned first = rc["first_bus"], last = rc["last_bus"];
    draw_group(fmt::format("root complex {}, buses {:02x}-{:02x}", rc["index"].get<unsigned>(),
                           first, last),
               first, last);
  }
  bool others = false;
  for (size_t i = 0; i < nodes.size(); ++i) others = others || (parents[i] < 0 && !drawn[i]);
  // Buses are 8 bits wide, so 0 to 255 takes in every parentless function not yet marked.
  if (others) draw_group("outside every root complex's bus range", 0, 255);
  if (!unlisted.empty())
    out += fmt::format("    not listed, their vendor ID reads 0xFFFF: {}\n", unlisted);
}

}  // namespace sim
