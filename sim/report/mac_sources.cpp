/*
 * Explains where each MAC address in the lists came from by replaying the memory-mapped accesses
 * recorded during the call. Explainer::Stores cuts the accesses into stores, each opened by a
 * write that enables memory space and bus mastering, and sorts the reads that follow into
 * configuration bytes, BAR 0 registers and VPD. Store number n is then matched with entry number
 * n, so the order of both must be kept. Explain compares the bytes read with the entry and names
 * the method and any change to the last octet. AddMacSources puts the results into the report's
 * JSON and MacSourceText words them.
 */
#include "sim/report/mac_sources.h"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <optional>

#include "sim/devices/nic_description.h"

namespace sim {

namespace {

using nlohmann::json;
using Mac = std::array<uint8_t, 6>;

constexpr uint16_t kCommandRegister = 0x04;
// Bit 1 enables memory space and bit 2 bus mastering in the PCI command register.
constexpr uint8_t kMemoryAndBusMaster = 0x06;
constexpr uint16_t kMacBytesFirst = 0x140;
// End bounds here are exclusive: the last byte of this window is 0x147.
constexpr uint16_t kMacBytesEnd = 0x148;
constexpr uint8_t kVpdCapabilityId = 0x03;
// How far past BAR 0 a read still counts as one of the function's registers.
constexpr uint64_t kBarWindow = 16ull << 20;
constexpr uint64_t kPortRegistersFirst = 0x1E2120, kPortRegistersEnd = 0x1E2144;
constexpr uint64_t kReceiveAddressFirst = 0x5400, kReceiveAddressEnd = 0x5408;
constexpr uint32_t kBroadcom16D8 = 0x16D814E4;
constexpr uint16_t kBroadcomVendor = 0x14E4;

std::string AddressText(uint16_t a) {
  return PciAddressText(a);
}

std::string IdText(uint32_t id) {
  // The ID register holds the vendor in its low half and the device in its high half, so
  // 0x16D814E4 reads "14e4:16d8".
  return fmt::format("{:04x}:{:04x}", id & 0xFFFF, id >> 16);
}

std::string BytesText(const std::vector<uint8_t> &bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

// Offsets in the order read; a rising run of neighbours reads as "0x5400..0x5405".
std::string OffsetsText(const std::vector<uint64_t> &offsets) {
  std::string out;
  // Only rising neighbours are joined: 0x5400, 0x5401, 0x5402, 0x140 read "0x5400..0x5402 0x140",
  // while a descending read is listed offset by offset, which keeps the order visible.
  for (size_t i = 0; i < offsets.size();) {
    size_t end = i;
    while (end + 1 < offsets.size() && offsets[end + 1] == offsets[end] + 1) ++end;
    out += out.empty() ? "" : " ";
    out += end == i ? fmt::format("0x{:X}", offsets[i])
                    : fmt::format("0x{:X}..0x{:X}", offsets[i], offsets[end]);
    i = end + 1;
  }
  return out;
}

// A digit or upper-case hex letter is its value; any other character stands for its own code.
unsigned HexDigit(uint8_t c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return c;
}

// A byte read from a function: configuration space or the registers behind BAR 0.
struct ByteRead {
  uint16_t function;
  uint64_t offset;
  uint8_t value;
};

// The VPD of one function as the call read it: each byte by its image address (-1 for none read;
// the VPD address register has 15 bits, so the list stays short).
struct VpdRead {
  uint16_t function;
  uint16_t address = 0;
  // Wider than a byte so that -1 stays distinct from every value 0 to 255.
  std::vector<int16_t> bytes;
  size_t read = 0;  // how many of them were read
  void Set(unsigned at, uint8_t value) {
    if (at >= bytes.size()) bytes.resize(at + 1, -1);
    // Tested before the value is stored, so reading the same address again does not count twice.
    if (bytes[at] < 0) ++read;
    bytes[at] = value;
  }
  // Addresses beyond the end give nullopt too, which lets MatchingKeywords look ahead without its
  // own bounds checks.
  std::optional<uint8_t> At(unsigned at) const {
    if (at >= bytes.size() || bytes[at] < 0) return std::nullopt;
    return static_cast<uint8_t>(bytes[at]);
  }
};

// What the call read between two stores.
struct Store {
  // The function whose command register opened the store; the reads below may belong to other
  // functions, so each carries its own.
  uint16_t function;
  std::vector<ByteRead> config;
  std::vector<ByteRead> bar;
  std::vector<VpdRead> vpd;

  // Finds or creates the record of a function. Records stand in the order in which the functions
  // were first used, which ExplainVpd relies on, and adding another may invalidate the returned
  // reference.
  VpdRead &Vpd(uint16_t f) {
    for (auto &v : vpd)
      if (v.function == f) return v;
    vpd.push_back(VpdRead{f, 0, {}});
    return vpd.back();
  }
};

class Explainer {
 public:
  explicit Explainer(const std::vector<MacSourceFunction> &functions) {
    for (const auto &f : functions) functions_[f.address] = f;
  }

  std::vector<Store> Stores(const std::vector<Machine::MmioAccess> &accesses) const {
    std::vector<Store> stores;
    for (const auto &a : accesses) {
      if (auto ecam = Ecam(a.address)) {
        auto [function, reg] = *ecam;
        // The opening write only starts a new store and is not recorded in it. Writes to the same
        // register that leave either bit clear do not split the current one.
        if (a.write && StartsStore(reg, a.bytes, a.value)) {
          stores.push_back(Store{function, {}, {}, {}});
          continue;
        }
        // Accesses before the first opening write belong to no entry and are dropped.
        if (stores.empty()) continue;
        ConfigAccess(stores.back(), function, reg, a);
        continue;
      }
      if (stores.empty() || a.write) continue;
      // An address outside every known register window is ignored. The read is split with its
      // lowest byte first: value 0x44332211 at offset 0x5400 gives 11 at 0x5400 and 22 at 0x5401.
      if (const MacSourceFunction *f = BarOwner(a.address))
        for (unsigned i = 0; i < a.bytes; ++i)
          stores.back().bar.push_back(
              {f->address, a.address - f->bar0 + i, static_cast<uint8_t>(a.value >> (8 * i))});
    }
    return stores;
  }

  json Explain(const Store &store, const Mac &entry) const {
    const MacSourceFunction *f = Find(store.function);
    json out = {{"function", AddressText(store.function)},
                {"id", f ? IdText(f->id) : "unknown"},
                {"model", f ? f->model : "none"}};
    // VPD takes precedence over configuration bytes, and those over BAR 0 reads, so only one kind
    // is explained even if a store holds several. Setting a VPD address is enough to count as VPD
    // use.
    if (!store.vpd.empty()) return ExplainVpd(store, entry, out);
    const std::vector<ByteRead> &reads = !store.config.empty() ? store.config : store.bar;
    if (reads.empty()) {
      out["method"] = "nothing read";
      return out;
    }
    std::vector<uint64_t> offsets;
    std::vector<uint8_t> bytes;
    for (const auto &r : reads) {
      offsets.push_back(r.offset);
      bytes.push_back(r.value);
    }
    out["method"] = !store.config.empty() ? "extended configuration bytes" : BarMethod(offsets);
    // The function is named only when the read went to another one than the store's, and it is
    // judged by the first read alone.
    std::string of = reads[0].function == store.function
                         ? ""
                         : fmt::format("of {} ", AddressText(reads[0].function));
    out["read"] = (store.config.empty() ? "BAR 0 " + of + "+ " : of) + OffsetsText(offsets);
    out["read_bytes"] = BytesText(bytes);
    CompareWithRead(bytes, entry, f, store.function, out);
    return out;
  }

 private:
  const MacSourceFunction *Find(uint16_t address) const {
    auto it = functions_.find(address);
    return it == functions_.end() ? nullptr : &it->second;
  }

  static std::optional<std::pair<uint16_t, uint16_t>> Ecam(uint64_t address) {
    // The lower bound is tested first because the unsigned subtraction would wrap for smaller
    // addresses.
    if (address < PcieFabric::kEcamBase || address - PcieFabric::kEcamBase >= PcieFabric::kEcamSize)
      return std::nullopt;
    uint64_t offset = address - PcieFabric::kEcamBase;
    // Each function has 4 KiB of configuration space, so offset 0x100140 is register 0x140 of
    // function 0x0100, which is bus 1, device 0, function 0.
    return std::pair{static_cast<uint16_t>(offset >> 12), static_cast<uint16_t>(offset & 0xFFF)};
  }

  // The write that enables memory space and bus mastering, with which every store begins.
  static bool StartsStore(uint16_t reg, unsigned bytes, uint64_t value) {
    // The write must cover byte 0x04, whatever its start or width; the shift below then picks that
    // byte out, by 16 bits for a four-byte write at 0x02.
    if (reg > kCommandRegister || reg + bytes <= kCommandRegister) return false;
    uint8_t command = static_cast<uint8_t>(value >> (8 * (kCommandRegister - reg)));
    return (command & kMemoryAndBusMaster) == kMemoryAndBusMaster;
  }

  void ConfigAccess(Store &store, uint16_t function, uint16_t reg,
                    const Machine::MmioAccess &a) const {
    const MacSourceFunction *f = Find(function);
    // Zero stands for an unknown function or one without VPD; both VPD branches are then skipped.
    uint8_t cap = f ? f->vpd_capability : 0;
    if (cap && a.write && reg == cap + 2 && a.bytes >= 2) {
      // Bit 15 is the register's transfer flag and not part of the address. The address is
      // remembered for the data read that follows.
      store.Vpd(function).address = static_cast<uint16_t>(a.value & 0x7FFF);
      return;
    }
    if (a.write) return;
    if (cap && reg == cap + 4 && a.bytes == 4) {
      VpdRead &vpd = store.Vpd(function);
      // The lowest byte belongs to the address set before. Without a new address, a further data
      // read replaces the same four bytes.
      for (unsigned i = 0; i < 4; ++i)
        vpd.Set(vpd.address + i, static_cast<uint8_t>(a.value >> (8 * i)));
      return;
    }
    // Filters byte by byte, so a four-byte read at 0x146 keeps only 0x146 and 0x147. Without the
    // filter, polling the VPD register or reading an ID would pass for MAC bytes.
    for (unsigned i = 0; i < a.bytes; ++i)
      if (reg + i >= kMacBytesFirst && reg + i < kMacBytesEnd)
        store.config.push_back(
            {function, static_cast<uint64_t>(reg + i), static_cast<uint8_t>(a.value >> (8 * i))});
  }

  // The function whose BAR 0 lies closest below the address, within its register window.
  const MacSourceFunction *BarOwner(uint64_t address) const {
    const MacSourceFunction *owner = nullptr;
    for (const auto &[a, f] : functions_)
      if (f.bar0 != 0 && f.bar0 <= address && address - f.bar0 < kBarWindow &&
          (!owner || f.bar0 > owner->bar0))
        owner = &f;
    return owner;
  }

  static std::string BarMethod(const std::vector<uint64_t> &offsets) {
    // Every offset has to lie in a range for its name to be used. An empty list would count as
    // port registers, but Explain returns before that.
    bool port = true, receive = true;
    for (uint64_t o : offsets) {
      port = port && o >= kPortRegistersFirst && o < kPortRegistersEnd;
      receive = receive && o >= kReceiveAddressFirst && o < kReceiveAddressEnd;
    }
    return port ? "port registers" : receive ? "receive address" : "registers behind BAR 0";
  }

  // The rules that change the last octet after the copy: +1 on the Broadcom 16D8 of LAN port 2,
  // the function number on other Broadcom chips.
  static void CompareWithRead(const std::vector<uint8_t> &bytes, const Mac &entry,
                              const MacSourceFunction *f, uint16_t function, json &out) {
    if (bytes.size() < 6) {
      out["note"] = "fewer than six bytes read";
      return;
    }
    // Only the first six bytes read are compared, in the order they were read; the first five must
    // match exactly, as the rules below touch only the last octet.
    if (!std::equal(entry.begin(), entry.begin() + 5, bytes.begin())) {
      out["note"] = "the entry differs from the bytes read";
      return;
    }
    // Cut to a byte so that a carry still fits: FF read and 00 stored give 1. A difference of 0 is
    // a plain copy and gets neither rule nor note.
    uint8_t added = static_cast<uint8_t>(entry[5] - bytes[5]);
    uint32_t id = f ? f->id : 0;
    if (added == 0) return;
    // Tested before the general vendor rule, because function 1 of this chip with a difference of
    // 1 would satisfy both.
    if (id == kBroadcom16D8 && added == 1)
      out["rule"] = "+1 rule";
    else if ((id & 0xFFFF) == kBroadcomVendor && added == (function & 7))
      out["rule"] = "function number added";
    else
      out["note"] = "the entry differs from the bytes read";
  }

  // The keywords of a VPD as read whose twelve characters decode to the entry.
  static std::vector<std::string> MatchingKeywords(const VpdRead &vpd, const Mac &entry) {
    std::vector<std::string> out;
    auto byte = [&](unsigned at) { return vpd.At(at); };
    // Tries every position instead of following the VPD's structure, so it also works on an image
    // read only in part. A match is 'V', any second character, the length 12 and then twelve
    // characters for six octets.
    for (unsigned at = 0; at < vpd.bytes.size(); ++at) {
      if (vpd.bytes[at] != 'V' || byte(at + 2) != 12) continue;
      auto second = byte(at + 1);
      bool match = second.has_value();
      for (unsigned j = 0; j < 6 && match; ++j) {
        auto high = byte(at + 3 + 2 * j), low = byte(at + 4 + 2 * j);
        // The sum is cut to a byte, which matters for characters HexDigit does not convert: "a1"
        // gives 97 * 16 + 1 = 0x611, so 0x11 and not 0xA1.
        match =
            high && low && static_cast<uint8_t>(HexDigit(*high) * 16 + HexDigit(*low)) == entry[j];
      }
      if (match) out.push_back(fmt::format("V{}", static_cast<char>(*second)));
    }
    return out;
  }

  static json ExplainVpd(const Store &store, const Mac &entry, json &out) {
    out["method"] = "VPD keyword";
    std::string read;
    for (const auto &v : store.vpd)
      read += fmt::format("{}VPD of {} ({} bytes)", read.empty() ? "" : ", ",
                          AddressText(v.function), v.read);
    out["read"] = read;
    // A later read overwrites what an earlier one stored.
    for (auto v = store.vpd.rbegin(); v != store.vpd.rend(); ++v) {
      std::vector<std::string> keywords = MatchingKeywords(*v, entry);
      if (keywords.empty()) continue;
      // If several keywords hold the same address, the one at the lowest VPD address is named.
      out["keyword"] = keywords.front();
      out["vpd_function"] = AddressText(v->function);
      return out;
    }
    bool zero = std::all_of(entry.begin(), entry.end(), [](uint8_t b) { return b == 0; });
    out["note"] = zero ? "no usable keyword: the entry stayed zero"
                       : "the entry matches no keyword of the VPD read";
    return out;
  }

  std::map<uint16_t, MacSourceFunction> functions_;
};

uint8_t FindCapability(const PcieFunction &f, uint8_t id) {
  unsigned at = f.Byte(pcie_reg::kCapabilitiesPointer) & 0xFC;
  // Capabilities lie above the 64-byte header, so a smaller pointer, usually 0, ends the list.
  // From 0x40 to 0xFF there are 48 aligned places, and that limit ends a chain that loops.
  for (unsigned n = 0; at >= 0x40 && n < 48; ++n) {
    if (f.Byte(static_cast<uint16_t>(at)) == id) return static_cast<uint8_t>(at);
    at = f.Byte(static_cast<uint16_t>(at + 1)) & 0xFC;
  }
  return 0;
}

}  // namespace

std::vector<MacSourceFunction> MacSourceFunctions(const PcieFabric &fabric,
                                                  const PcieFabricDescription &description) {
  std::vector<MacSourceFunction> out;
  for (const auto &[address, f] : fabric.Functions()) {
    MacSourceFunction m;
    m.address = address;
    m.id = f->Dword(pcie_reg::kId);
    uint32_t low = f->Dword(pcie_reg::kBar0);
    // The low four bits of a memory BAR are flags. The BARs are read when this runs, so they match
    // the recorded accesses only if they have not been moved since.
    m.bar0 = low & ~0xFull;
    // Type bits saying 64-bit put the upper half in the next register: 0xE000000C followed by 1
    // gives 0x1E0000000.
    if ((low & 7) == 4) m.bar0 |= static_cast<uint64_t>(f->Dword(pcie_reg::kBar0 + 4)) << 32;
    m.vpd_capability = FindCapability(*f, kVpdCapabilityId);
    for (const auto &d : description.functions)
      if (d.Address() == address && d.nic) m.model = NicKindName(d.nic->kind);
    out.push_back(m);
  }
  return out;
}

json ExplainMacSources(const std::vector<Machine::MmioAccess> &accesses,
                       const std::vector<MacSourceFunction> &functions,
                       const std::vector<Mac> &entries) {
  Explainer explainer(functions);
  std::vector<Store> stores = explainer.Stores(accesses);
  json out = json::array();
  // Stops at the shorter of the two, so the result can have fewer elements than there are entries.
  for (size_t i = 0; i < stores.size() && i < entries.size(); ++i)
    out.push_back(explainer.Explain(stores[i], entries[i]));
  return out;
}

void AddMacSources(json &macs, const std::vector<Machine::MmioAccess> &accesses,
                   const PcieFabric &fabric, const PcieFabricDescription &description) {
  std::vector<json *> slots;
  std::vector<Mac> entries;
  // An entry past the end of its list still took a store; it keeps its place but gets no source.
  for (const char *list : {"first_list", "second_list"})
    for (auto &e : macs[list]["entries"]) {
      auto mac = ParseMacText(e["mac"].get<std::string>());
      // These pointers stay valid because no entry is added to or removed from the lists before
      // they are used below.
      slots.push_back(mac ? &e : nullptr);
      entries.push_back(mac.value_or(Mac{}));
    }
  json sources = ExplainMacSources(accesses, MacSourceFunctions(fabric, description), entries);
  // There are never more sources than entries, so the index stays within slots.
  for (size_t i = 0; i < sources.size(); ++i)
    if (slots[i]) (*slots[i])["source"] = sources[i];
}

std::string MacSourceText(const json &s) {
  std::string text = fmt::format("from {} [{}] {}: {}", s["function"].get<std::string>(),
                                 s["id"].get<std::string>(), s["model"].get<std::string>(),
                                 s["method"].get<std::string>());
  if (s.contains("keyword")) {
    text += " " + s["keyword"].get<std::string>();
    // A keyword can come from the VPD of another function than the store's, which is then named,
    // as in "VPD keyword V0 of 01:00.1".
    if (s["vpd_function"] != s["function"]) text += " of " + s["vpd_function"].get<std::string>();
  }
  if (s.contains("read") && !s.contains("keyword"))
    text += " (" + s["read"].get<std::string>() + ")";
  if (s.contains("rule")) text += ", " + s["rule"].get<std::string>();
  if (s.contains("note")) text += "; " + s["note"].get<std::string>();
  return text;
}

}  // namespace sim
