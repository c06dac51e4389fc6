// Board-file tables of the board as a whole ([board]) and the bounds of a run ([bounds]).
#include "sim/boardfile/board_bounds_tables.h"

namespace sim {

// The minimum of 1 for max_boots rules out a run without any boot, so 0 does not mean "no limit"
// here as it does in [bounds]. The fallback of name carries its own quotes because fallbacks are
// written as they would stand in a board file.
const SchemaTable &BoardTableSchema() {
  static const SchemaTable table{
      .path = "board",
      .title = "the board as a whole",
      .meaning = "",
      .keys = {
          {.name = "name",
           .type = KeyType::kString,
           .meaning = "shown at the top of the report",
           .fallback = "\"unnamed board\""},
          {.name = "max_boots",
           .type = KeyType::kInteger,
           .meaning = "boots before a board that keeps resetting is cut off (exit status 4)",
           .fallback = "8",
           .min = 1,
           .max = 64},
      }};
  return table;
}

// Both keys are optional and keep the configuration's value when absent. The schema's limit of 64
// makes the narrowing to unsigned harmless.
void ParseBoardTable(TomlSection &s, BoardConfig &c) {
  c.name = s.String("name", c.name);
  c.max_boots = static_cast<unsigned>(s.Integer("max_boots", c.max_boots));
}

// The largest values of max_virtual_ms and wall_seconds are both one day, in milliseconds and in
// seconds. The step and instruction counts state no maximum. The virtual-time, step and
// instruction bounds apply to one boot, wall_seconds to the whole run.
const SchemaTable &BoundsTableSchema() {
  static const SchemaTable table{
      .path = "bounds",
      .title = "bounds of a run",
      .meaning =
          "Firmware that never finishes ends its boot as a hang (exit status 9; with "
          "--images a finding, exit status 6) once past one of these. 0 lifts a bound.",
      .keys = {
          {.name = "max_virtual_ms",
           .type = KeyType::kInteger,
           .meaning = "virtual time one boot may take, in milliseconds",
           .fallback = "600000",
           .max = 86'400'000},
          {.name = "max_steps",
           .type = KeyType::kInteger,
           .meaning = "steps one boot may take: hardware accesses, PAUSEs, counter reads and "
                      "service calls",
           .fallback = "100000000"},
          {.name = "max_instructions",
           .type = KeyType::kInteger,
           .meaning = "instructions one boot may run on an emulated processor (--images)",
           .fallback = "1000000000"},
          {.name = "wall_seconds",
           .type = KeyType::kInteger,
           .meaning = "wall-clock time a run, all its boots together, may take, in seconds; "
                      "checked at every step and, with --images, every few thousand instructions",
           .fallback = "60",
           .max = 86'400},
      }};
  return table;
}

void ParseBoundsTable(TomlSection &s, BoardConfig &c) {
  // The board file speaks in milliseconds and the configuration in nanoseconds, so the default is
  // divided before the lookup and the result multiplied after it: 600000 ms becomes
  // 600,000,000,000 ns. The day allowed by the schema gives 8.64e13 ns, too much for 32 bits. Zero
  // stays zero, so a lifted bound survives the conversion, but a default that is not a whole
  // number of milliseconds would be rounded down.
  c.bounds.max_ns = s.Integer("max_virtual_ms", c.bounds.max_ns / 1'000'000) * 1'000'000;
  c.bounds.max_steps = s.Integer("max_steps", c.bounds.max_steps);
  c.bounds.max_instructions = s.Integer("max_instructions", c.bounds.max_instructions);
  c.bounds.wall_seconds = static_cast<unsigned>(s.Integer("wall_seconds", c.bounds.wall_seconds));
}

}  // namespace sim
