// Board-file tables of the HOB list, the other module's heap-buffer list and the halt probe.
#include "sim/boardfile/hob_heap_buffer_list_halt_tables.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>
#include <map>

#include "sim/boardfile/board_toml.h"
#include "sim/machine/guid_names.h"

namespace sim {

namespace {

// What the HOBs and heap buffers of a board may hold together: the HOB list, the driver's copy of
// every buffer and the other module's list all live in the 64 MiB of firmware memory.
constexpr size_t kHobDataBudget = 16u << 20;
// A HOB's length is 16 bits and a multiple of 8.
constexpr size_t kMaxHobLength = 0xFFF8;
// The generic 8-byte header plus the 16-byte GUID. That leaves 65528 - 24 = 65504 bytes of data in
// a GUID extension HOB.
constexpr size_t kGuidHobHeader = 24;
// A 16-bit type, a 16-bit length and 32 reserved bits. Other HOBs can thus hold 65528 - 8 = 65520
// bytes.
constexpr size_t kHobHeader = 8;

// Supplies the choices of the damage key. ParseHeapBuffer dereferences the result of
// HobDamageByName without a test, so each name offered here must be one which that lookup knows.
std::vector<std::string> DamageChoices() {
  return HobDamageNames();
}
// ParseHaltTable takes whatever is not "halt" as "continue", so a third word added here would need
// its own case there.
std::vector<std::string> ProbeChoices() {
  return {"continue", "halt"};
}

// Describes a table whose keys are free offsets, hence the empty key list and the map_key and
// map_value pair. ApplyFields passes no limits of its own, so the bounds on offset and value are
// stated here: with bytes = 2 a value goes up to 65535. Eight bytes are treated apart because a
// shift by 64 is undefined.
SchemaTable FieldsSchema(std::string_view path, unsigned bytes) {
  return SchemaTable{
      .path = path,
      .title = bytes == 1 ? "bytes at offsets of the data" : "values at offsets of the data",
      .meaning = "",
      .keys = {},
      .map_key = SchemaKey{.name = "<offset>",
                           .type = KeyType::kInteger,
                           .meaning = "offset in the data",
                           .max = 0xFFFF},
      .map_value = SchemaKey{.name = "(value)",
                             .type = KeyType::kInteger,
                             .meaning = "the value, least significant byte first",
                             .max = bytes == 8 ? UINT64_MAX : (1ull << (8 * bytes)) - 1},
  };
}

// The u8, u16, u32 and u64 tables of the heap buffers of [hob] and of [heap_buffer_list].
const SchemaTable *FieldTables(bool hob) {
  // Static because HeapBufferKeys stores the addresses of these elements in its schema keys, which
  // must stay valid as long as the schemas do. The order u8, u16, u32, u64 is what its indices 0
  // to 3 rely on.
  static const SchemaTable hob_tables[4] = {
      FieldsSchema("hob.heap_buffer[].u8", 1), FieldsSchema("hob.heap_buffer[].u16", 2),
      FieldsSchema("hob.heap_buffer[].u32", 4), FieldsSchema("hob.heap_buffer[].u64", 8)};
  static const SchemaTable list_tables[4] = {FieldsSchema("heap_buffer_list.buffer[].u8", 1),
                                             FieldsSchema("heap_buffer_list.buffer[].u16", 2),
                                             FieldsSchema("heap_buffer_list.buffer[].u32", 4),
                                             FieldsSchema("heap_buffer_list.buffer[].u64", 8)};
  return hob ? hob_tables : list_tables;
}

// Both kinds of buffer accept the same keys; the flag just picks the field tables, so that their
// paths name the right parent. The fallbacks are descriptive text, and ParseHeapBuffer passes its
// own defaults, such as "none" for damage and the data's length for size, so a default has to be
// changed in both places.
std::vector<SchemaKey> HeapBufferKeys(bool hob) {
  const SchemaTable *t = FieldTables(hob);
  return {
      {.name = "id",
       .type = KeyType::kInteger,
       .meaning = "the buffer's identifier",
       .fallback = "0",
       .max = 0xFFFFFFFF},
      {.name = "kind",
       .type = KeyType::kInteger,
       .meaning = "its kind (0: boot-services memory; 8: run-time)",
       .fallback = "0",
       .max = 0xFF},
      {.name = "state",
       .type = KeyType::kInteger,
       .meaning = "its state byte",
       .fallback = "1",
       .max = 0xFF},
      {.name = "data",
       .type = KeyType::kBytes,
       .meaning = "its first bytes",
       .fallback = "[]",
       .max = kMaxHeapBufferHobData},
      {.name = "size",
       .type = KeyType::kInteger,
       .meaning = "its size; the data is padded with zeros up to it",
       .fallback = "(the data's length)",
       .max = kMaxHeapBufferHobData},
      {.name = "u8",
       .type = KeyType::kTable,
       .meaning = "bytes at offsets, as { 0x0A = 1 }",
       .table = &t[0]},
      {.name = "u16",
       .type = KeyType::kTable,
       .meaning = "16-bit values at offsets",
       .table = &t[1]},
      {.name = "u32",
       .type = KeyType::kTable,
       .meaning = "32-bit values at offsets",
       .table = &t[2]},
      {.name = "u64",
       .type = KeyType::kTable,
       .meaning = "64-bit values at offsets",
       .table = &t[3]},
      {.name = "damage",
       .type = KeyType::kChoice,
       .meaning = "a damage to the buffer's HOB",
       .fallback = "\"none\"",
       .choices = DamageChoices},
      {.name = "beyond_end",
       .type = KeyType::kBool,
       .meaning = "placed in the memory after the list's end, where no walk should reach",
       .fallback = "false"},
  };
}

// Built on the first call and kept for the life of the program, since HobTableSchema stores its
// address.
const SchemaTable &HeapBufferSchema() {
  static const SchemaTable table{.path = "hob.heap_buffer[]",
                                 .title = "heap-buffer HOBs",
                                 .meaning = "Buffers an earlier phase hands to DXE, in list order.",
                                 .keys = HeapBufferKeys(true)};
  return table;
}

const SchemaTable &ForeignBufferSchema() {
  static const SchemaTable table{.path = "heap_buffer_list.buffer[]",
                                 .title = "buffers of the installed list",
                                 .meaning =
                                     "The buffers of the list another module installed; keys as in "
                                     "[[hob.heap_buffer]].",
                                 .keys = HeapBufferKeys(false)};
  return table;
}

// The limit on data is given as text instead of a maximum because it depends on the type: 65504
// bytes for a GUID extension, 65520 for the others. ParseOtherHob enforces it. With type falling
// back to 4, an entry that leaves type out also needs a guid.
const SchemaTable &OtherHobSchema() {
  static const SchemaTable table{
      .path = "hob.other[]",
      .title = "other HOBs",
      .meaning = "HOBs the driver passes over, placed before the heap-buffer HOBs.",
      .keys = {
          {.name = "type",
           .type = KeyType::kInteger,
           .meaning = "the HOB type; not 1 (handoff: [hob] handoff) nor 0xFFFF (the end marker)",
           .fallback = "4",
           .max = 0xFFFF},
          {.name = "guid",
           .type = KeyType::kGuid,
           .meaning = "the name of a GUID extension HOB (type 4), required there"},
          {.name = "data",
           .type = KeyType::kBytes,
           .meaning = "the HOB's data",
           .fallback = "[]",
           .range = "the HOB ends within 0xFFF8 bytes"},
      }};
  return table;
}

// ParseHeapBuffer stores buffers already padded, so this sum equals what it charged for them
// through Spend, zeros included. An empty list gives 0.
size_t DataOf(const std::vector<HeapBufferHob> &buffers) {
  size_t n = 0;
  for (const auto &b : buffers) n += b.data.size();
  return n;
}

// Adds to the caller's running total first and then tests it, so holding exactly 16 MiB passes and
// one byte more fails. The key does not affect the sum; it tells Fail which entry of the board
// file to name.
void Spend(TomlSection &s, const std::string &key, size_t bytes, size_t &total) {
  total += bytes;
  if (total > kHobDataBudget)
    s.Fail(key, fmt::format("the board's HOBs and heap buffers hold more than {} MiB together; "
                            "firmware memory is 64 MiB",
                            kHobDataBudget >> 20));
}

// Tries the known names first, then the written form of 32 hex digits and four hyphens, 36
// characters in all. The length test refuses text after the GUID, and the count from %n refuses a
// last group that stops early at a character that is not a hex digit.
EFI_GUID ParseGuid(TomlSection &s, const std::string &key) {
  std::string text = s.String(key, "");
  if (auto known = GuidByName(text)) return *known;
  EFI_GUID g{};
  unsigned d[11];
  int used = 0;
  if (text.size() == 36 &&
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d[0], &d[1], &d[2],
                  &d[3], &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10], &used) == 11 &&
      used == 36) {
    // The first three groups are stored as numbers, so on a little-endian machine their bytes lie
    // in reverse of the text; the last eight octets keep the order in which they are written.
    g.Data1 = d[0];
    g.Data2 = static_cast<uint16_t>(d[1]);
    g.Data3 = static_cast<uint16_t>(d[2]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d[3 + i]);
    return g;
  }
  s.Fail(key, fmt::format("\"{}\" is neither a known name nor a GUID", text));
}

// Little-endian values at offsets of the data: u8 = { 0x0A = 1 }, u16 = { 0x06 = 256 }, ...
void ApplyFields(TomlSection &s, const std::string &key, unsigned bytes,
                 std::vector<uint8_t> &data) {
  TomlSection fields = s.Table(key);
  // Each key comes as a number and as its original text: the number is used for the position, the
  // text to look up the value and to name the key in an error.
  for (const auto &[offset, offset_text] : fields.NumberKeys("offsets")) {
    // The size is the padded one. In a buffer of 0x301 bytes a u64 at 0x2F9 ends exactly at the
    // end and is accepted; at 0x2FA it is refused.
    if (offset + bytes > data.size())
      fields.Fail(offset_text, fmt::format("lies past the buffer's {} bytes of data", data.size()));
    uint64_t value = fields.Integer(offset_text, 0);
    // 0xDB1099CC as a u32 at offset 0 becomes the bytes CC 99 10 DB.
    for (unsigned i = 0; i < bytes; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

// Builds one buffer for either list and charges it to the budget that total carries from entry to
// entry. The steps depend on each other: the data gives the default size, the size is charged and
// padded to, and the fields are then written into the padded bytes.
HeapBufferHob ParseHeapBuffer(TomlSection &s, size_t &total) {
  HeapBufferHob hob;
  hob.id = static_cast<uint32_t>(s.Integer("id", hob.id));
  hob.kind = static_cast<uint8_t>(s.Integer("kind", hob.kind));
  hob.state = static_cast<uint8_t>(s.Integer("state", hob.state));
  hob.data = s.Bytes("data");
  size_t size = s.Integer("size", hob.data.size());
  // A size can extend the data but not cut it, so no byte given in the board file is dropped.
  if (size < hob.data.size()) s.Fail("size", "is smaller than the data given");
  // Charged before the resize, so that a size beyond the budget is refused before memory is taken
  // for it. The error names size if the entry has one, otherwise data, as that is the key that set
  // the length.
  Spend(s, s.Has("size") ? "size" : "data", size, total);
  hob.data.resize(size, 0);
  // Later calls overwrite earlier ones where fields overlap: a u8 of 1 at offset 0 followed by a
  // u16 of 0x0203 at offset 0 leaves 03 02.
  ApplyFields(s, "u8", 1, hob.data);
  ApplyFields(s, "u16", 2, hob.data);
  ApplyFields(s, "u32", 4, hob.data);
  ApplyFields(s, "u64", 8, hob.data);
  // The result is dereferenced unchecked, which relies on Choice letting through just the names
  // listed by DamageChoices.
  hob.damage = *HobDamageByName(s.Choice("damage", "none"));
  hob.beyond_end = s.Bool("beyond_end", false);
  s.RejectUnknownKeys();
  return hob;
}

// The type is settled first because it decides whether a guid is required and how large the header
// is, and with it how much data fits.
OtherHob ParseOtherHob(TomlSection &s, size_t &total) {
  OtherHob hob;
  hob.type = static_cast<uint16_t>(s.Integer("type", hob.type));
  if (hob.type == EFI_HOB_TYPE_HANDOFF) s.Fail("type", "the handoff HOB is [hob] handoff");
  if (hob.type == EFI_HOB_TYPE_END_OF_HOB_LIST)
    s.Fail("type", "the end marker is [hob] end_marker");
  if (hob.type == EFI_HOB_TYPE_GUID_EXTENSION) {
    if (!s.Has("guid")) s.Fail("guid", "a GUID extension HOB needs its name");
    hob.name = ParseGuid(s, "guid");
  }
  hob.data = s.Bytes("data");
  size_t header = hob.type == EFI_HOB_TYPE_GUID_EXTENSION ? kGuidHobHeader : kHobHeader;
  // The limit is a multiple of 8, so a HOB that passes still fits once its length is rounded up to
  // 8. For a GUID extension 24 + 65504 = 65528 passes and one more byte fails.
  if (header + hob.data.size() > kMaxHobLength)
    s.Fail("data", fmt::format("holds {} bytes; a HOB of this type holds at most {}",
                               hob.data.size(), kMaxHobLength - header));
  // The budget counts data alone; headers are left out, as they are for heap buffers.
  Spend(s, "data", hob.data.size(), total);
  s.RejectUnknownKeys();
  return hob;
}

}  // namespace

// The nested schemas are reached through functions, so each is built before its address is stored
// here, whatever the order of static initialisation. In the example, size = 0x301 without data
// gives 769 zero bytes, into which the fields are then written.
const SchemaTable &HobTableSchema() {
  static const SchemaTable table{
      .path = "hob",
      .title = "the HOB list",
      .meaning =
          "The HOB list the driver finds in the configuration table. The HOBs and heap "
          "buffers of a board hold at most 16 MiB of data together.",
      .keys =
          {
              {.name = "present",
               .type = KeyType::kBool,
               .meaning = "the list is in the configuration table",
               .fallback = "true"},
              {.name = "handoff",
               .type = KeyType::kBool,
               .meaning = "it starts with the handoff HOB",
               .fallback = "true"},
              {.name = "end_marker",
               .type = KeyType::kBool,
               .meaning = "it ends with the end marker; without it, whatever follows in memory "
                          "takes its place",
               .fallback = "true"},
              {.name = "heap_buffer",
               .type = KeyType::kTables,
               .meaning = "heap-buffer HOBs",
               .table = &HeapBufferSchema()},
              {.name = "other",
               .type = KeyType::kTables,
               .meaning = "other HOBs",
               .table = &OtherHobSchema()},
          },
      .example = R"([[hob.heap_buffer]]           # the HDT debugger's buffer
id = 0xA014
kind = 0
state = 1
size = 0x301
u32 = { 0x00 = 0xDB10_99CC }                 # signature
u16 = { 0x06 = 256, 0x08 = 0 }               # capacity, fill count
u8 = { 0x0A = 1, 0x12 = 1 }                  # output on, accumulate
)"};
  return table;
}

void ParseHobTable(TomlSection &s, BoardConfig &c) {
  c.hobs.present = s.Bool("present", c.hobs.present);
  c.hobs.handoff = s.Bool("handoff", c.hobs.handoff);
  c.hobs.end_marker = s.Bool("end_marker", c.hobs.end_marker);
  // One total runs through both loops, so the heap buffers use up budget first and an entry of
  // other may be the one that exceeds it.
  size_t total = 0;
  for (auto &t : s.Tables("heap_buffer")) c.hobs.heap_buffers.push_back(ParseHeapBuffer(t, total));
  for (auto &t : s.Tables("other")) c.hobs.others.push_back(ParseOtherHob(t, total));
}

const SchemaTable &HeapBufferListTableSchema() {
  static const SchemaTable table{
      .path = "heap_buffer_list",
      .title = "the heap-buffer list of another module",
      .meaning = "The list as another DXE module installed it before the driver ran.",
      .keys = {
          {.name = "preinstalled",
           .type = KeyType::kBool,
           .meaning = "the list is installed before the driver's entry",
           .fallback = "false"},
          {.name = "buffer",
           .type = KeyType::kTables,
           .meaning = "its buffers",
           .table = &ForeignBufferSchema()},
      }};
  return table;
}

// The total of ParseHobTable is local to it, so the amount spent is worked out again from the
// stored HOBs. With 10 MiB in [hob], 6 MiB are left for the buffers here. Were this table parsed
// before [hob], the sum would start at 0 and the shared limit would not hold.
void ParseHeapBufferListTable(TomlSection &s, BoardConfig &c) {
  c.heap_buffer_list.preinstalled = s.Bool("preinstalled", c.heap_buffer_list.preinstalled);
  // [hob] is read first; its HOBs count against the same budget.
  size_t total = DataOf(c.hobs.heap_buffers);
  for (const auto &other : c.hobs.others) total += other.data.size();
  for (auto &t : s.Tables("buffer"))
    c.heap_buffer_list.buffers.push_back(ParseHeapBuffer(t, total));
}

// The fallback shown is fixed text, whereas ParseHaltTable falls back to the answer the
// configuration already holds; the two agree as long as that answer starts as kContinue.
const SchemaTable &HaltTableSchema() {
  static const SchemaTable table{
      .path = "halt",
      .title = "the halt probe",
      .meaning = "How the processor answers AssertHalt's probe.",
      .keys = {
          {.name = "probe",
           .type = KeyType::kChoice,
           .meaning = "\"continue\": AssertHalt returns and the boot goes on, so that every "
                      "error path can be followed to its end; \"halt\": the halt loop runs, as "
                      "on hardware, and the board stops after one pass (exit status 3)",
           .fallback = "\"continue\"",
           .choices = ProbeChoices},
      }};
  return table;
}

void ParseHaltTable(TomlSection &s, BoardConfig &c) {
  std::string current = c.halt_probe == HaltProbeAnswer::kHalt ? "halt" : "continue";
  // Just "halt" is compared; the other word is left to Choice to check against ProbeChoices.
  c.halt_probe =
      s.Choice("probe", current) == "halt" ? HaltProbeAnswer::kHalt : HaltProbeAnswer::kContinue;
}

}  // namespace sim
