// The [pcie] table: the host bridge, the bus range the chip reports for each root complex, and
// the header of every other function in the fabric.
#include "sim/boardfile/pcie_table.h"

#include <fmt/format.h>

#include <set>

#include "sim/boardfile/pcie_nic_keys.h"

namespace sim {

namespace {

using Kind = PcieFunctionDescription::Kind;

// Describes the [pcie] table twice over: static schema tables hold key names, types, limits and
// help text, and the parse functions turn the board file's tables into entries of BoardConfig.
// PcieTableSchema links the nested schemas by pointer, so each is a function-local static that
// lives until the program ends. ParsePcieTable reads the host bridge, then the root complexes,
// then the functions, and appends the last two in the order it receives them. Plain ranges stand
// in the schemas; what a range cannot express, such as alignment, duplicates and keys that depend
// on the kind, is checked in the parsers.
std::vector<std::string> KindChoices() {
  // ParseKind treats every choice but "bridge" as an endpoint, so a third entry here needs a case
  // there too.
  return {"bridge", "endpoint"};
}

// The # notes are inside the raw string and travel with the example. The bridge's secondary and
// subordinate are both 0x02, the bus on which the endpoint sits, and the endpoint's capability
// list runs from 0x40 to 0x50 and ends there with next = 0.
constexpr const char *kExample = R"([pcie]
root_complexes = [
  { index = 0, first_bus = 0x00, last_bus = 0x3F },   # last below first is allowed
]

[[pcie.functions]]            # a root port
bus = 0x01
device = 1
function = 0
kind = "bridge"
id = 0x1483_1022
secondary = 0x02
subordinate = 0x02

[[pcie.functions]]            # the device behind it
bus = 0x02
device = 0
function = 0
kind = "endpoint"
id = 0x1572_8086
class_code = 0x020000
subsystem = 0x0000_091F
bar0 = 0xF000_0000
bar0_64 = true
capabilities = [ { offset = 0x40, id = 0x01, next = 0x50 }, { offset = 0x50, id = 0x10, next = 0 } ]
bytes = [ { offset = 0x140, data = "66 55 44 FE FF 33 22 11" } ]
nic = "intel-port"
mac = "3c:ec:ef:10:20:30"
)";

// No key is required here, so a board file may leave the whole table out. The fallbacks are
// display text: ParsePcieTable takes the real defaults for the ID and the bus bytes from
// BoardConfig, and ParseBar0 supplies those for the BAR. Change both places together. bar0 has no
// max because its limit depends on bar0_64.
const SchemaTable &HostBridgeSchema() {
  static const SchemaTable table{
      .path = "pcie.host_bridge",
      .title = "the host bridge, 00:00.0",
      .meaning =
          "Always present. Its indirect register space (write 0 to 0xC0, the register to "
          "0xC4, then read 0xC8) holds the bus range of each root complex.",
      .keys = {
          {.name = "id",
           .type = KeyType::kInteger,
           .meaning = "device ID << 16 | vendor ID",
           .fallback = "0x1480_1022",
           .max = 0xFFFFFFFF},
          {.name = "primary",
           .type = KeyType::kInteger,
           .meaning = "the byte at 0x18",
           .fallback = "0",
           .max = 0xFF},
          {.name = "secondary",
           .type = KeyType::kInteger,
           .meaning = "the byte at 0x19, where a bridge holds its secondary bus",
           .fallback = "0",
           .max = 0xFF},
          {.name = "subordinate",
           .type = KeyType::kInteger,
           .meaning = "the byte at 0x1A, where a bridge holds its subordinate bus",
           .fallback = "0",
           .max = 0xFF},
          {.name = "bar0",
           .type = KeyType::kInteger,
           .meaning = "memory base in BAR 0, 16-byte aligned",
           .fallback = "0"},
          {.name = "bar0_64",
           .type = KeyType::kBool,
           .meaning = "BAR 0 is 64-bit and spans 0x10 and 0x14 (needed above 4 GiB)",
           .fallback = "false"},
      }};
  return table;
}

// The limits cover each key by itself. That an index appears once is checked in ParsePcieTable,
// and nothing compares first_bus with last_bus, since a reversed range is a legal description.
const SchemaTable &RootComplexSchema() {
  static const SchemaTable table{
      .path = "pcie.root_complexes[]",
      .title = "bus ranges of the root complexes",
      .meaning = "An array of inline tables, one per root complex the chip reports.",
      .keys = {
          {.name = "index",
           .type = KeyType::kInteger,
           .meaning = "the root complex",
           .max = 7,
           .required = true},
          {.name = "first_bus",
           .type = KeyType::kInteger,
           .meaning = "its first bus",
           .max = 0xFF,
           .required = true},
          {.name = "last_bus",
           .type = KeyType::kInteger,
           .meaning = "its last bus; below the first bus is allowed",
           .max = 0xFF,
           .required = true},
      }};
  return table;
}

// The range 0x40 to 0xFC keeps an entry behind the 64-byte standard header and inside the first
// 256 bytes. It still admits offsets such as 0x42, so ParseCapabilities adds the dword check. next
// has no such rule, which is what lets a list loop or lead nowhere.
const SchemaTable &CapabilitySchema() {
  static const SchemaTable table{
      .path = "pcie.functions[].capabilities[]",
      .title = "the capability list",
      .meaning =
          "An array of inline tables. Only the ID and next pointer of each entry are "
          "written, so lists that loop or point nowhere can be described on purpose.",
      .keys = {
          {.name = "offset",
           .type = KeyType::kInteger,
           .meaning = "where the capability sits, on a dword boundary",
           .min = 0x40,
           .max = 0xFC,
           .required = true},
          {.name = "id",
           .type = KeyType::kInteger,
           .meaning = "the capability ID (3: VPD)",
           .max = 0xFF,
           .required = true},
          {.name = "next",
           .type = KeyType::kInteger,
           .meaning = "the next capability's offset",
           .max = 0xFF,
           .required = true},
      }};
  return table;
}

// Taken separately, the limits would admit offset 0xFFF together with 0x1000 bytes. ParseBytes
// checks the sum.
const SchemaTable &ConfigBytesSchema() {
  static const SchemaTable table{
      .path = "pcie.functions[].bytes[]",
      .title = "raw configuration bytes",
      .meaning = "An array of inline tables, stored last, over the header and the capabilities.",
      .keys = {
          {.name = "offset",
           .type = KeyType::kInteger,
           .meaning = "the first byte's offset",
           .max = 0xFFF,
           .required = true},
          {.name = "data",
           .type = KeyType::kBytes,
           .meaning = "the bytes; they end within the 4 KiB of configuration space",
           .max = 0x1000,
           .required = true},
      }};
  return table;
}

const SchemaTable &FunctionSchema() {
  static std::vector<SchemaKey> keys = [] {
    std::vector<SchemaKey> k = {
        {.name = "bus",
         .type = KeyType::kInteger,
         .meaning = "bus number",
         .max = 0xFF,
         .required = true},
        {.name = "device",
         .type = KeyType::kInteger,
         .meaning = "device number",
         .max = 31,
         .required = true},
        {.name = "function",
         .type = KeyType::kInteger,
         .meaning = "function number",
         .max = 7,
         .required = true},
        {.name = "kind",
         .type = KeyType::kChoice,
         .meaning = "\"bridge\": a type 1 header; \"endpoint\": a type 0 header",
         .choices = KindChoices,
         .required = true},
        {.name = "id",
         .type = KeyType::kInteger,
         .meaning = "device ID << 16 | vendor ID",
         .max = 0xFFFFFFFF,
         .required = true},
        {.name = "class_code",
         .type = KeyType::kInteger,
         .meaning = "base class, subclass, programming interface; required for endpoints",
         .fallback = "(0x060400 for bridges)",
         .max = 0xFFFFFF},
        {.name = "revision",
         .type = KeyType::kInteger,
         .meaning = "revision ID",
         .fallback = "0",
         .max = 0xFF},
        {.name = "subsystem",
         .type = KeyType::kInteger,
         .meaning = "endpoints only: the dword at 0x2C",
         .fallback = "0",
         .max = 0xFFFFFFFF},
        {.name = "secondary",
         .type = KeyType::kInteger,
         .meaning = "bridges only, required: the secondary bus",
         .max = 0xFF},
        {.name = "subordinate",
         .type = KeyType::kInteger,
         .meaning = "bridges only, required: the subordinate bus",
         .max = 0xFF},
        {.name = "bar0",
         .type = KeyType::kInteger,
         .meaning = "memory base in BAR 0, 16-byte aligned; above 4 GiB with bar0_64",
         .fallback = "0"},
        {.name = "remove",
         .type = KeyType::kBool,
         .meaning = "true takes the function out of the board, as an overlay's "
                    "[pcie.functions.\"43:00.1\"] remove = true or --set "
                    "'pcie.functions.\"43:00.1\".remove=true' takes it out of the base's",
         .fallback = "false"},
        {.name = "bar0_64",
         .type = KeyType::kBool,
         .meaning = "BAR 0 is 64-bit and spans 0x10 and 0x14",
         .fallback = "false"},
        {.name = "rom",
         .type = KeyType::kInteger,
         .meaning = "expansion ROM register: 0x30 (0x38 on bridges)",
         .fallback = "0",
         .max = 0xFFFFFFFF},
        {.name = "capabilities_pointer",
         .type = KeyType::kInteger,
         .meaning = "the byte at 0x34",
         .fallback = "(the first capability's offset, else 0)",
         .max = 0xFF},
        {.name = "capabilities",
         .type = KeyType::kTables,
         .meaning = "the capability list; when it is given (or capabilities_pointer is), the "
                    "board's list is used as it stands",
         .table = &CapabilitySchema()},
        {.name = "bytes",
         .type = KeyType::kTables,
         .meaning = "raw configuration bytes",
         .table = &ConfigBytesSchema()},
    };
    for (const auto &nic : NicKeySchemas()) k.push_back(nic);
    return k;
  }();
  static const SchemaTable table{
      .path = "pcie.functions[]",
      .title = "the functions of the fabric",
      .meaning =
          "Configuration space of every function, reached through the ECAM window at "
          "0xE0000000 and through ports 0xCF8/0xCFC; a function that is not described "
          "reads all ones. The command register (0x04) takes writes to its implemented "
          "bits and a bridge's bus numbers (0x18..0x1A) are writable; everything else is "
          "read-only. With nic, the function is an onboard network controller whose "
          "model keeps the MAC address where that kind of chip does; the function's id "
          "decides how the firmware reads it.",
      .keys = keys,
      .example = kExample};
  return table;
}

// The casts narrow without a check of their own; the bounds they depend on are the max values in
// RootComplexSchema. Raising one of those means widening the field as well.
PcieRootComplexDescription ParseRootComplex(TomlSection &s) {
  PcieRootComplexDescription rc;
  rc.index = static_cast<unsigned>(s.RequiredInteger("index"));
  rc.first_bus = static_cast<uint8_t>(s.RequiredInteger("first_bus"));
  rc.last_bus = static_cast<uint8_t>(s.RequiredInteger("last_bus"));
  s.RejectUnknownKeys();
  return rc;
}

// The presence test comes first, so the fallback handed to Choice is never the answer and a
// missing kind cannot pass for an endpoint.
Kind ParseKind(TomlSection &s) {
  if (!s.Has("kind")) s.Fail("kind", "is required");
  return s.Choice("kind", "") == "bridge" ? Kind::kBridge : Kind::kEndpoint;
}

// Keys that belong to the other kind of header are errors rather than silently ignored.
void RejectKeysOfOtherKind(TomlSection &s, Kind kind) {
  if (kind == Kind::kEndpoint) {
    for (const char *key : {"secondary", "subordinate"})
      if (s.Has(key)) s.Fail(key, "only bridges have secondary and subordinate buses");
  } else if (s.Has("subsystem")) {
    // In a type 1 header the dword at 0x2C is the upper half of the prefetchable limit, so a
    // subsystem value there would mean something else.
    s.Fail("subsystem", "bridges have no subsystem register at 0x2C");
  }
}

// A template because the host bridge and the ordinary functions have different description types;
// it needs only their bar0 and bar0_64 members.
template <typename Description>
void ParseBar0(TomlSection &s, Description &f) {
  f.bar0_64 = s.Bool("bar0_64", false);
  f.bar0 = s.Integer("bar0", 0);
  // The low four bits of a memory BAR are type flags, not address bits. 0xF0000000 & 0xF is 0 and
  // passes, while 0xF0000008 leaves 8 and fails.
  if (f.bar0 & 0xF) s.Fail("bar0", "a memory base is 16-byte aligned");
  // Needs bar0_64 to have been read already. 0xFFFFFFF0 fits a 32-bit BAR; 0x100000000 is the
  // first aligned base that needs the 64-bit form.
  if (!f.bar0_64 && f.bar0 > 0xFFFFFFFF) s.Fail("bar0", "lies above 4 GiB; set bar0_64 = true");
}

// Keeps the entries in the order received and does not follow the next pointers or compare
// offsets, so the chain is taken as described.
std::vector<PcieCapabilityDescription> ParseCapabilities(TomlSection &s) {
  std::vector<PcieCapabilityDescription> out;
  for (auto &c : s.Tables("capabilities")) {
    PcieCapabilityDescription cap;
    // Stays 64 bits wide until the alignment test is done, and is narrowed only afterwards.
    uint64_t offset = c.RequiredInteger("offset");
    if (offset % 4) c.Fail("offset", "capabilities sit on dword boundaries from 0x40 to 0xFC");
    cap.offset = static_cast<uint8_t>(offset);
    cap.id = static_cast<uint8_t>(c.RequiredInteger("id"));
    cap.next = static_cast<uint8_t>(c.RequiredInteger("next"));
    c.RejectUnknownKeys();
    out.push_back(cap);
  }
  return out;
}

std::vector<PcieConfigBytes> ParseBytes(TomlSection &s) {
  std::vector<PcieConfigBytes> out;
  for (auto &b : s.Tables("bytes")) {
    PcieConfigBytes raw;
    raw.offset = static_cast<uint16_t>(b.RequiredInteger("offset"));
    if (!b.Has("data")) b.Fail("data", "is required");
    raw.data = b.Bytes("data");
    if (raw.data.empty()) b.Fail("data", "holds no bytes");
    // The sum is computed in size_t, so the 16-bit offset cannot wrap. Offset 0xFFF with one byte
    // gives 0x1000 and just fits; with two bytes it gives 0x1001 and fails.
    if (raw.offset + raw.data.size() > 0x1000)
      b.Fail("data", "runs past the 4 KiB of configuration space");
    b.RejectUnknownKeys();
    out.push_back(std::move(raw));
  }
  return out;
}

PcieFunctionDescription ParseFunction(TomlSection &s) {
  PcieFunctionDescription f;
  f.bus = static_cast<uint8_t>(s.RequiredInteger("bus"));
  f.device = static_cast<uint8_t>(s.RequiredInteger("device"));
  f.function = static_cast<uint8_t>(s.RequiredInteger("function"));
  if (f.Address() == 0)
    s.Fail("bus", "00:00.0 is the host bridge; describe it in [pcie.host_bridge]");
  f.kind = ParseKind(s);
  RejectKeysOfOtherKind(s, f.kind);
  f.id = static_cast<uint32_t>(s.RequiredInteger("id"));
  if (f.kind == Kind::kBridge) {
    f.class_code = static_cast<uint32_t>(s.Integer("class_code", 0x060400));
    for (const char *key : {"secondary", "subordinate"})
      if (!s.Has(key)) s.Fail(key, "is required");
    f.secondary = static_cast<uint8_t>(s.Integer("secondary", 0));
    f.subordinate = static_cast<uint8_t>(s.Integer("subordinate", 0));
  } else {
    if (!s.Has("class_code")) s.Fail("class_code", "is required");
    f.class_code = static_cast<uint32_t>(s.Integer("class_code", 0));
    f.subsystem = static_cast<uint32_t>(s.Integer("subsystem", 0));
  }
  f.revision = static_cast<uint8_t>(s.Integer("revision", 0));
  ParseBar0(s, f);
  f.rom = static_cast<uint32_t>(s.Integer("rom", 0));
  // A function with remove = true never gets here: the board file reader takes it out.
  s.Bool("remove", false);
  if (s.Has("capabilities_pointer"))
    f.capabilities_pointer = static_cast<uint8_t>(s.Integer("capabilities_pointer", 0));
  f.capabilities_given = s.Has("capabilities") || s.Has("capabilities_pointer");
  f.capabilities = ParseCapabilities(s);
  f.bytes = ParseBytes(s);
  f.nic = ParseNicKeys(s, f);
  if (f.nic && f.kind == Kind::kBridge) s.Fail("nic", "a bridge is not a network controller");
  s.RejectUnknownKeys();
  return f;
}

std::string AddressText(const PcieFunctionDescription &f) {
  return PciAddressText(f.Address());
}

}  // namespace

// Asking for this schema builds the nested ones too, as their addresses are taken while the static
// is initialized. None of them refers back to this one, which would re-enter an unfinished
// initialization.
const SchemaTable &PcieTableSchema() {
  static const SchemaTable table{
      .path = "pcie",
      .title = "the PCIe fabric",
      .meaning = "",
      .keys = {
          {.name = "host_bridge",
           .type = KeyType::kTable,
           .meaning = "the host bridge, 00:00.0",
           .table = &HostBridgeSchema()},
          {.name = "root_complexes",
           .type = KeyType::kTables,
           .meaning = "the bus range the chip reports for each root complex",
           .table = &RootComplexSchema()},
          {.name = "functions",
           .type = KeyType::kTables,
           .meaning = "every other function of the fabric",
           .table = &FunctionSchema()},
      }};
  return table;
}

// Expects c to hold its defaults already, because the host bridge fields serve as their own
// fallbacks. The two lists are appended to, so a second call on the same config would add to the
// first one's entries.
void ParsePcieTable(TomlSection &s, BoardConfig &c) {
  TomlSection host = s.Table("host_bridge");
  auto &h = c.pcie.host_bridge;
  h.id = static_cast<uint32_t>(host.Integer("id", h.id));
  h.primary = static_cast<uint8_t>(host.Integer("primary", h.primary));
  h.secondary = static_cast<uint8_t>(host.Integer("secondary", h.secondary));
  h.subordinate = static_cast<uint8_t>(host.Integer("subordinate", h.subordinate));
  ParseBar0(host, h);
  host.RejectUnknownKeys();

  std::set<unsigned> indexes;
  for (auto &t : s.Tables("root_complexes")) {
    PcieRootComplexDescription rc = ParseRootComplex(t);
    // insert reports false in second when the index is already in the set, so the later of two
    // equal entries is the one blamed.
    if (!indexes.insert(rc.index).second)
      t.Fail("index", fmt::format("root complex {} is described twice", rc.index));
    c.pcie.root_complexes.push_back(rc);
  }
  std::set<uint16_t> addresses;
  for (auto &t : s.Tables("functions")) {
    PcieFunctionDescription f = ParseFunction(t);
    // The host bridge is not in this set; ParseFunction has already refused its address. f is
    // moved from only after the message that reads it.
    if (!addresses.insert(f.Address()).second)
      t.Fail("bus", fmt::format("{} is described twice", AddressText(f)));
    c.pcie.functions.push_back(std::move(f));
  }
}

}  // namespace sim
