// Board-file tables of the processor ([cpu]) and CMOS RAM ([cmos]).
#include "sim/boardfile/cpu_cmos_tables.h"

namespace sim {

// Describes the [cpu] and [cmos] tables of a board file and copies what they hold into
// BoardConfig. Each table has a schema function, which builds its description once and returns the
// same object after that, and a parse function that reads the keys through TomlSection. The
// parsers pass the value already in BoardConfig as the fallback for the plain keys, so an absent
// key leaves it alone. The nested tables, cpu.msrs and cmos.bytes, are keyed by number and are
// copied entry by entry.
const SchemaTable &CpuTableSchema() {
  static const SchemaTable msrs{
      .path = "cpu.msrs",
      .title = "MSR presets",
      .meaning = "Model-specific registers as the processor holds them when the firmware starts.",
      .keys = {},
      .map_key = SchemaKey{.name = "<msr>",
                           .type = KeyType::kInteger,
                           .meaning = "the MSR's number",
                           .max = 0xFFFFFFFF},
      .map_value = SchemaKey{.name = "(value)", .type = KeyType::kInteger, .meaning = "its value"},
  };
  // Holds the address of msrs, so msrs has to be defined first and be static as well. With the
  // defaults given here the clock is 200 MHz x 80 / 8 = 2000 MHz.
  static const SchemaTable table{
      .path = "cpu",
      .title = "the boot processor",
      .meaning = "The clock of the current P-state is 200 MHz x FID / DID; the TSC runs at it.",
      .keys = {
          {.name = "pstate",
           .type = KeyType::kInteger,
           .meaning = "the current P-state (MSR 0xC0010063)",
           .fallback = "0",
           .max = 7},
          {.name = "fid",
           .type = KeyType::kInteger,
           .meaning = "FID of the current P-state",
           .fallback = "80",
           .max = 0xFF},
          {.name = "did",
           .type = KeyType::kInteger,
           .meaning = "DID of the current P-state (0 counts as 1)",
           .fallback = "8",
           .max = 0x3F},
          {.name = "msrs",
           .type = KeyType::kTable,
           .meaning = "MSR presets by number; 0xC0010058 (the MMIO configuration base) is "
                      "0xE0000021 unless given",
           .table = &msrs},
      }};
  return table;
}

void ParseCpuTable(TomlSection &s, BoardConfig &c) {
  c.cpu.pstate = static_cast<unsigned>(s.Integer("pstate", c.cpu.pstate));
  // The schema's limits of 0xFF for fid and 0x3F for did keep these narrowing casts from losing
  // bits; raising a limit means widening the field too.
  c.cpu.fid = static_cast<uint8_t>(s.Integer("fid", c.cpu.fid));
  c.cpu.did = static_cast<uint8_t>(s.Integer("did", c.cpu.did));
  TomlSection msrs = s.Table("msrs");
  // The number indexes the config, while the key as written, such as "0xC0010058", finds the
  // value. The fallback 0 is not used, since the key is known to exist.
  for (const auto &[msr, key] : msrs.NumberKeys("MSR numbers"))
    c.cpu.msrs[static_cast<uint32_t>(msr)] = msrs.Integer(key, 0);
}

const SchemaTable &CmosTableSchema() {
  static const SchemaTable bytes{
      .path = "cmos.bytes",
      .title = "CMOS bytes",
      .meaning = "",
      .keys = {},
      .map_key = SchemaKey{.name = "<index>",
                           .type = KeyType::kInteger,
                           .meaning = "the byte's index",
                           .max = 0x7F},
      .map_value =
          SchemaKey{
              .name = "(value)", .type = KeyType::kInteger, .meaning = "its value", .max = 0xFF},
  };
  static const SchemaTable table{
      .path = "cmos",
      .title = "CMOS RAM",
      .meaning = "CMOS survives a reset; everything else starts over with every boot.",
      .keys = {
          {.name = "bytes",
           .type = KeyType::kTable,
           .meaning = "bytes as the battery kept them before the first boot, by index; 0x58 is "
                      "the presence retry counter (others read 0)",
           .table = &bytes},
      }};
  return table;
}

void ParseCmosTable(TomlSection &s, BoardConfig &c) {
  TomlSection bytes = s.Table("bytes");
  // Indices up to 0x7F and values up to 0xFF both fit a byte. Indices that are not listed keep
  // what BoardConfig holds.
  for (const auto &[index, key] : bytes.NumberKeys("CMOS indices"))
    c.cmos.bytes[static_cast<uint8_t>(index)] = static_cast<uint8_t>(bytes.Integer(key, 0));
}

}  // namespace sim
