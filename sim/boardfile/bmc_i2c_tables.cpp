/*
 * Describes the [bmc] and [i2c] tables of a board file and reads them into the board
 * configuration. For each table there is a schema, which holds key names, types, limits and help
 * text as data, and a parse function that fetches the same keys from a TomlSection. The two are
 * tied together only by the spelling of the keys, so a key added, renamed or dropped in one has to
 * change in the other. The parse functions pass the value already in BoardConfig as the default,
 * so the fallback texts in the schemas must be kept equal to the defaults there.
 */
#include "sim/boardfile/bmc_i2c_tables.h"

#include <fmt/format.h>

namespace sim {

namespace {

// The words must match those that ParseBmcTable compares with; a word changed only here would be
// read as the other choice.
std::vector<std::string> NotReadyChoices() {
  return {"error", "empty"};
}
std::vector<std::string> ResponseSizeChoices() {
  return {"data", "completion-code"};
}

// One byte per boot, the last repeating; a single integer is the same byte on every boot.
std::vector<uint8_t> PerBoot(TomlSection &s, const std::string &key,
                             const std::vector<uint8_t> &fallback) {
  // An absent key keeps the caller's value, so a board file has to name only the inputs it
  // changes.
  if (!s.Has(key)) return fallback;
  // input_a = 3 becomes the one-entry list {0x03}, and since the last entry repeats, that serves
  // every boot. The limit 0xFF keeps the cast from cutting off bits.
  if (s.IsInteger(key)) return {static_cast<uint8_t>(s.Integer(key, 0, 0xFF))};
  std::vector<uint8_t> bytes = s.Bytes(key);
  // An empty list would leave no last entry to repeat, so it is refused here and not left to fail
  // during a boot.
  if (bytes.empty()) s.Fail(key, "needs at least one byte (one per boot, the last repeats)");
  return bytes;
}

// Collects device addresses into a set, so [0x39, 0x39] counts once. Values come in as bytes, up
// to 0xFF, but a 7-bit address ends at 0x7F; an 8-bit form such as 0xE2 is refused, where 0x71 is
// meant.
std::set<uint8_t> Devices(TomlSection &s, const std::string &key) {
  std::set<uint8_t> out;
  for (uint8_t d : s.Bytes(key)) {
    if (d > 0x7F) s.Fail(key, "devices are 7-bit addresses");
    out.insert(d);
  }
  return out;
}

}  // namespace

// The table is built on the first call and lives until the program ends, so callers may keep the
// reference. The designated initializers must stay in the order in which the schema types declare
// their members, or the code does not compile.
const SchemaTable &BmcTableSchema() {
  static const SchemaTable table{
      .path = "bmc",
      .title = "the BMC behind the IPMI transport PPI",
      .meaning = "The BMC answers Master Write-Read requests for its private buses.",
      .keys = {
          {.name = "ready_after",
           .type = KeyType::kInteger,
           .meaning = "requests answered \"not ready\" before the first real answer",
           .fallback = "0",
           .max = 1000},
          {.name = "ready_after_ms",
           .type = KeyType::kInteger,
           .meaning = "virtual time from power-on before the first real answer (both this and "
                      "ready_after must have passed)",
           .fallback = "0",
           .max = 3'600'000},
          {.name = "never_ready",
           .type = KeyType::kBool,
           .meaning = "the BMC never answers",
           .fallback = "false"},
          {.name = "not_ready_answer",
           .type = KeyType::kChoice,
           .meaning = "not ready: \"error\" is EFI_NOT_READY with size 0, \"empty\" is success "
                      "with size 0",
           .fallback = "\"error\"",
           .choices = NotReadyChoices},
          {.name = "response_size",
           .type = KeyType::kChoice,
           .meaning = "what the response size counts: the data bytes, or the completion code "
                      "and the data",
           .fallback = "\"data\"",
           .choices = ResponseSizeChoices},
          {.name = "fail_requests",
           .type = KeyType::kBytes,
           .meaning = "transport requests (counted from 1) that fail with a device error",
           .fallback = "[]",
           .range = "request numbers 1..255"},
      }};
  return table;
}

// The two readiness limits are stored independently of each other, and never_ready is a separate
// flag, so this function does not reject a board file that sets all three.
void ParseBmcTable(TomlSection &s, BoardConfig &c) {
  c.bmc.ready_after = static_cast<unsigned>(s.Integer("ready_after", c.bmc.ready_after));
  c.bmc.ready_after_ms = s.Integer("ready_after_ms", c.bmc.ready_after_ms);
  c.bmc.never_ready = s.Bool("never_ready", c.bmc.never_ready);
  // The configuration holds a bool where the board file has a word, so the default is turned into
  // its word and the answer back into a bool. With the default false and no key in the file,
  // "error" is compared with "empty" and the result is false again.
  c.bmc.empty_while_not_ready =
      s.Choice("not_ready_answer", c.bmc.empty_while_not_ready ? "empty" : "error") == "empty";
  c.bmc.size_counts_completion_code =
      s.Choice("response_size", c.bmc.size_counts_completion_code ? "completion-code" : "data") ==
      "completion-code";
  // Numbers are added to those already in the configuration, and repeats collapse: [3, 3, 7] fails
  // requests 3 and 7. Zero is refused because it could never match a count that starts at 1.
  for (uint8_t n : s.Bytes("fail_requests")) {
    if (n == 0) s.Fail("fail_requests", "requests are counted from 1");
    c.bmc.fail_requests.insert(n);
  }
}

// Returns the schema of [i2c] with its nested latency table.
const SchemaTable &I2cTableSchema() {
  // This table has no fixed keys: the device address is itself the key, so map_key and map_value
  // describe the two sides of each entry. It is static because the outer table keeps a pointer to
  // it, which would dangle if this were an ordinary local.
  static const SchemaTable latency{
      .path = "i2c.latency_us",
      .title = "slow I2C devices",
      .meaning = "",
      .keys = {},
      .map_key = SchemaKey{.name = "<device>",
                           .type = KeyType::kInteger,
                           .meaning = "the 7-bit device address",
                           .max = 0x7F},
      .map_value = SchemaKey{.name = "(value)",
                             .type = KeyType::kInteger,
                             .meaning = "microseconds per access",
                             .max = 10'000'000},
      .example = "latency_us = { 0x39 = 2000, 0x30 = 500 }",
  };
  static const SchemaTable table{
      .path = "i2c",
      .title = "the board inputs and the devices on bus 5",
      .meaning =
          "The board input bytes are devices 0x39 and 0x3A behind channel 0x10 of the "
          "switch 0x71 on bus 5. Each boot reads the next entry; the last repeats.",
      .keys = {
          {.name = "input_a",
           .type = KeyType::kBytes,
           .meaning = "board input byte A (device 0x39), one per boot; one integer is the same "
                      "byte on every boot",
           .fallback = "[0x00]",
           .range = "at least one"},
          {.name = "input_b",
           .type = KeyType::kBytes,
           .meaning = "board input byte B (device 0x3A), likewise",
           .fallback = "[0x00]",
           .range = "at least one"},
          {.name = "fail_read",
           .type = KeyType::kBytes,
           .meaning = "7-bit devices on bus 5 whose reads fail",
           .fallback = "[]",
           .range = "0..0x7F each"},
          {.name = "fail_write",
           .type = KeyType::kBytes,
           .meaning = "7-bit devices on bus 5 whose writes fail",
           .fallback = "[]",
           .range = "0..0x7F each"},
          {.name = "latency_us",
           .type = KeyType::kTable,
           .meaning = "what an access of a device takes on top of the transfer, by 7-bit "
                      "address, on whichever bus it sits (bus 5 or the BMC's private buses)",
           .table = &latency},
      }};
  return table;
}

// The failure sets are replaced as a whole by what Devices returns, unlike fail_requests of the
// BMC, which is added to.
void ParseI2cTable(TomlSection &s, BoardConfig &c) {
  c.i2c.input_a = PerBoot(s, "input_a", c.i2c.input_a);
  c.i2c.input_b = PerBoot(s, "input_b", c.i2c.input_b);
  c.i2c.fail_read = Devices(s, "fail_read");
  c.i2c.fail_write = Devices(s, "fail_write");
  TomlSection latency = s.Table("latency_us");
  // Each entry comes as a number and its key text: the number becomes the index, and the text
  // fetches the value. With 0x39 = 2000, latency_us[0x39] becomes 2000. The fallback 0 plays no
  // part, since the key was just found in the table, and the schema's limit of 0x7F lets the
  // address fit the byte cast.
  for (const auto &[device, key] : latency.NumberKeys("device addresses"))
    c.i2c.latency_us[static_cast<uint8_t>(device)] = latency.Integer(key, 0);
}

}  // namespace sim
