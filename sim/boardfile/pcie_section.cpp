// The [pcie] section: the bus range the chip reports for each root complex, and the header of
// every function in the fabric. Function 00:00.0 is the host bridge and is always there.
//
//   [pcie]
//   root_complexes = [ { index = 0, first_bus = 0x00, last_bus = 0x3F } ]   # index 0..7
//
//   [[pcie.functions]]            # a root port
//   bus = 0x01
//   device = 1
//   function = 0
//   kind = "bridge"               # "bridge" (type 1 header) or "endpoint" (type 0)
//   id = 0x1483_1022              # device ID << 16 | vendor ID
//   secondary = 0x02              # bridges only, both required
//   subordinate = 0x02
//
//   [[pcie.functions]]            # the device behind it
//   bus = 0x02
//   device = 0
//   function = 0
//   kind = "endpoint"
//   id = 0x1572_8086
//   class_code = 0x020000         # base class, subclass, interface; required for endpoints
//   revision = 0x02               # optional, default 0
//   subsystem = 0x0000_091F       # endpoints only: the dword at 0x2C
//   bar0 = 0xF000_0000            # memory base, 16-byte aligned; optional
//   bar0_64 = true                # BAR 0 is 64-bit and spans 0x10 and 0x14
//   rom = 0                       # expansion ROM register (0x30; 0x38 on bridges)
//   capabilities = [ { offset = 0x40, id = 0x01, next = 0x50 }, { offset = 0x50, id = 0x03, next =
//   0 } ] capabilities_pointer = 0x40   # optional: the first capability's offset, 0 without any
//   bytes = [ { offset = 0x140, data = "66 55 44 FE FF 33 22 11" } ]   # stored last, as given
//   nic = "intel-port"            # a network controller model (keys in nic_keys.h)
//   mac = "00:11:22:33:44:55"
#include "sim/boardfile/pcie_section.h"

#include <fmt/format.h>

#include <set>

#include "sim/boardfile/nic_keys.h"

namespace sim {

namespace {

using Kind = PcieFunctionDescription::Kind;

uint64_t Required(TomlSection &s, const std::string &key, uint64_t max) {
  if (!s.Has(key)) s.Fail(key, "is required");
  return s.Integer(key, 0, max);
}

PcieRootComplexDescription ParseRootComplex(TomlSection &s) {
  PcieRootComplexDescription rc;
  rc.index = static_cast<unsigned>(Required(s, "index", 7));
  rc.first_bus = static_cast<uint8_t>(Required(s, "first_bus", 0xFF));
  rc.last_bus = static_cast<uint8_t>(Required(s, "last_bus", 0xFF));
  s.RejectUnknownKeys();
  return rc;
}

Kind ParseKind(TomlSection &s) {
  if (!s.Has("kind")) s.Fail("kind", "is required");
  std::string kind = s.String("kind", "");
  if (kind == "bridge") return Kind::kBridge;
  if (kind == "endpoint") return Kind::kEndpoint;
  s.Fail("kind", fmt::format("\"{}\" is neither \"bridge\" nor \"endpoint\"", kind));
}

// Keys that belong to the other kind of header are errors rather than silently ignored.
void RejectKeysOfOtherKind(TomlSection &s, Kind kind) {
  if (kind == Kind::kEndpoint) {
    for (const char *key : {"secondary", "subordinate"})
      if (s.Has(key)) s.Fail(key, "only bridges have secondary and subordinate buses");
  } else if (s.Has("subsystem")) {
    s.Fail("subsystem", "bridges have no subsystem register at 0x2C");
  }
}

void ParseBar0(TomlSection &s, PcieFunctionDescription &f) {
  f.bar0_64 = s.Bool("bar0_64", false);
  f.bar0 = s.Integer("bar0", 0);
  if (f.bar0 & 0xF) s.Fail("bar0", "a memory base is 16-byte aligned");
  if (!f.bar0_64 && f.bar0 > 0xFFFFFFFF) s.Fail("bar0", "lies above 4 GiB; set bar0_64 = true");
}

std::vector<PcieCapabilityDescription> ParseCapabilities(TomlSection &s) {
  std::vector<PcieCapabilityDescription> out;
  for (auto &c : s.Tables("capabilities")) {
    PcieCapabilityDescription cap;
    uint64_t offset = Required(c, "offset", 0xFF);
    if (offset < 0x40 || offset % 4)
      c.Fail("offset", "capabilities sit on dword boundaries from 0x40 to 0xFC");
    cap.offset = static_cast<uint8_t>(offset);
    cap.id = static_cast<uint8_t>(Required(c, "id", 0xFF));
    cap.next = static_cast<uint8_t>(Required(c, "next", 0xFF));
    c.RejectUnknownKeys();
    out.push_back(cap);
  }
  return out;
}

std::vector<PcieConfigBytes> ParseBytes(TomlSection &s) {
  std::vector<PcieConfigBytes> out;
  for (auto &b : s.Tables("bytes")) {
    PcieConfigBytes raw;
    raw.offset = static_cast<uint16_t>(Required(b, "offset", 0xFFF));
    if (!b.Has("data")) b.Fail("data", "is required");
    raw.data = b.Bytes("data");
    if (raw.data.empty()) b.Fail("data", "holds no bytes");
    if (raw.offset + raw.data.size() > 0x1000)
      b.Fail("data", "runs past the 4 KiB of configuration space");
    b.RejectUnknownKeys();
    out.push_back(std::move(raw));
  }
  return out;
}

PcieFunctionDescription ParseFunction(TomlSection &s) {
  PcieFunctionDescription f;
  f.bus = static_cast<uint8_t>(Required(s, "bus", 0xFF));
  f.device = static_cast<uint8_t>(Required(s, "device", 31));
  f.function = static_cast<uint8_t>(Required(s, "function", 7));
  if (f.Address() == 0) s.Fail("bus", "00:00.0 is the host bridge");
  f.kind = ParseKind(s);
  RejectKeysOfOtherKind(s, f.kind);
  f.id = static_cast<uint32_t>(Required(s, "id", 0xFFFFFFFF));
  if (f.kind == Kind::kBridge) {
    f.class_code = static_cast<uint32_t>(s.Integer("class_code", 0x060400, 0xFFFFFF));
    f.secondary = static_cast<uint8_t>(Required(s, "secondary", 0xFF));
    f.subordinate = static_cast<uint8_t>(Required(s, "subordinate", 0xFF));
  } else {
    f.class_code = static_cast<uint32_t>(Required(s, "class_code", 0xFFFFFF));
    f.subsystem = static_cast<uint32_t>(s.Integer("subsystem", 0, 0xFFFFFFFF));
  }
  f.revision = static_cast<uint8_t>(s.Integer("revision", 0, 0xFF));
  ParseBar0(s, f);
  f.rom = static_cast<uint32_t>(s.Integer("rom", 0, 0xFFFFFFFF));
  if (s.Has("capabilities_pointer"))
    f.capabilities_pointer = static_cast<uint8_t>(s.Integer("capabilities_pointer", 0, 0xFF));
  f.capabilities = ParseCapabilities(s);
  f.bytes = ParseBytes(s);
  f.nic = ParseNicKeys(s);
  if (f.nic && f.kind == Kind::kBridge) s.Fail("nic", "a bridge is not a network controller");
  s.RejectUnknownKeys();
  return f;
}

std::string AddressText(const PcieFunctionDescription &f) {
  return fmt::format("{:02x}:{:02x}.{}", f.bus, f.device, f.function);
}

}  // namespace

void ParsePcieSection(TomlSection &s, BoardConfig &c) {
  std::set<unsigned> indexes;
  for (auto &t : s.Tables("root_complexes")) {
    PcieRootComplexDescription rc = ParseRootComplex(t);
    if (!indexes.insert(rc.index).second)
      t.Fail("index", fmt::format("root complex {} is described twice", rc.index));
    c.pcie.root_complexes.push_back(rc);
  }
  std::set<uint16_t> addresses;
  for (auto &t : s.Tables("functions")) {
    PcieFunctionDescription f = ParseFunction(t);
    if (!addresses.insert(f.Address()).second)
      t.Fail("bus", fmt::format("{} is described twice", AddressText(f)));
    c.pcie.functions.push_back(std::move(f));
  }
}

}  // namespace sim
