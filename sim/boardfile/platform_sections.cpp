// Board-file tables of CMOS, the outside DXE services, the MAC lists of the board-hook consumer,
// the serial console UART, the redirect port, the HDT debugger and the S3 save table.
#include "sim/boardfile/platform_sections.h"

#include <fmt/format.h>

namespace sim {

namespace {
// Holds schemas and parsers for the small platform tables, one pair for each table. A schema is a
// static built on first use that carries types, limits and help text, and its parser copies the
// values into the matching part of BoardConfig. Apart from the CMOS bytes, each parser hands the
// field's current value in as the fallback, so the config must be filled with defaults beforehand.
// The fallback strings in the schemas are separate text and have to be changed along with those
// defaults. The tables do not depend on each other and can be read in any order.
std::vector<std::string> LineStatusChoices() {
  return {"ready", "after_reads", "never"};
}
}  // namespace

const SchemaTable &CmosTableSchema() {
  // The keys of this table are numbers chosen by the board file, so keys is empty and map_key and
  // map_value describe what an entry looks like: an index from 0 to 0x7F and a one-byte value. It
  // is static because the outer table keeps its address.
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
  // Each item pairs the parsed index with the key as needed for the lookup. The key comes from the
  // table itself, so the fallback 0 is not reached. Indices that the board does not list are left
  // as they were in the config.
  for (const auto &[index, key] : bytes.NumberKeys("CMOS indices"))
    c.cmos.bytes[static_cast<uint8_t>(index)] = static_cast<uint8_t>(bytes.Integer(key, 0));
}

// Both services count as installed unless the board says otherwise, so a board that lacks one has
// to set its key to false.
const SchemaTable &ServicesTableSchema() {
  static const SchemaTable table{
      .path = "services",
      .title = "outside DXE services",
      .meaning = "Services of the board's firmware that the driver uses; a board may lack them.",
      .keys = {
          {.name = "setup_control",
           .type = KeyType::kBool,
           .meaning = "the setup-control service is installed",
           .fallback = "true"},
          {.name = "smbios",
           .type = KeyType::kBool,
           .meaning = "the SMBIOS table service is installed",
           .fallback = "true"},
      }};
  return table;
}

void ParseServicesTable(TomlSection &s, BoardConfig &c) {
  c.services.setup_control = s.Bool("setup_control", c.services.setup_control);
  c.services.smbios = s.Bool("smbios", c.services.smbios);
}

// The sizes in the text add up from the layout: 3 bytes, a count and one 6-byte address make 10
// for the first list, and a count and three addresses make 1 + 3 * 6 = 19 for the second. The
// default lengths of 16 and 24 therefore leave 6 and 5 bytes that should still hold the fill
// value.
const SchemaTable &MacListsTableSchema() {
  static const SchemaTable table{
      .path = "mac_lists",
      .title = "the lists a consumer hands to CollectOnboardLanMacs",
      .meaning =
          "A consumer of the board-hook protocol calls slot 4 with two lists, filled with "
          "one byte first so that the report shows which bytes the call wrote. The call "
          "writes up to 10 bytes of the first list and 19 of the second; what it writes "
          "past a shorter list is reported as written past its end.",
      .keys = {
          {.name = "fill",
           .type = KeyType::kInteger,
           .meaning = "the byte both lists are filled with",
           .fallback = "0xA5",
           .max = 0xFF},
          {.name = "first_length",
           .type = KeyType::kInteger,
           .meaning = "bytes of the first list (count at byte 3, LAN port 1)",
           .fallback = "16",
           .max = 4096},
          {.name = "second_length",
           .type = KeyType::kInteger,
           .meaning = "bytes of the second list (count at byte 0, LAN ports 2..4)",
           .fallback = "24",
           .max = 4096},
      }};
  return table;
}

// Lengths are not compared with the 10 and 19 bytes the call may write, because a list that is too
// short is a case the report is meant to show.
void ParseMacListsTable(TomlSection &s, BoardConfig &c) {
  c.mac_lists.fill = static_cast<uint8_t>(s.Integer("fill", c.mac_lists.fill));
  c.mac_lists.first_length = s.Integer("first_length", c.mac_lists.first_length);
  c.mac_lists.second_length = s.Integer("second_length", c.mac_lists.second_length);
}

// base has no max, as its limit depends on memory_mapped; ParseUartTable checks it once both are
// known.
const SchemaTable &UartTableSchema() {
  static const SchemaTable table{
      .path = "uart",
      .title = "the serial console UART",
      .meaning = "",
      .keys = {
          {.name = "present",
           .type = KeyType::kBool,
           .meaning = "the UART is there",
           .fallback = "true"},
          {.name = "memory_mapped",
           .type = KeyType::kBool,
           .meaning = "memory-mapped at base instead of port-mapped",
           .fallback = "false"},
          {.name = "base",
           .type = KeyType::kInteger,
           .meaning = "its base: a port (8 ports below 0x10000) or a memory address",
           .fallback = "0x3F8"},
          {.name = "line_status",
           .type = KeyType::kChoice,
           .meaning = "when the line status says the transmitter is ready",
           .fallback = "\"ready\"",
           .choices = LineStatusChoices},
          {.name = "ready_after_reads",
           .type = KeyType::kInteger,
           .meaning = "line_status \"after_reads\": ready from this read of the line status on",
           .fallback = "0"},
          {.name = "stuck_after_bytes",
           .type = KeyType::kInteger,
           .meaning = "the transmitter never empties after this many bytes (0: never stuck)",
           .fallback = "0"},
      }};
  return table;
}

// ready_after_reads is stored whatever line_status says, although it has a meaning only with
// "after_reads".
void ParseUartTable(TomlSection &s, BoardConfig &c) {
  c.uart.present = s.Bool("present", c.uart.present);
  c.uart.memory_mapped = s.Bool("memory_mapped", c.uart.memory_mapped);
  c.uart.base = s.Integer("base", c.uart.base);
  c.uart.line_status = s.Choice("line_status", c.uart.line_status);
  c.uart.ready_after_reads = s.Integer("ready_after_reads", c.uart.ready_after_reads);
  c.uart.stuck_after_bytes = s.Integer("stuck_after_bytes", c.uart.stuck_after_bytes);
  // Eight consecutive ports have to fit below 0x10000. 0xFFF8 is the highest base that works,
  // since its last port is 0xFFFF; 0xFFF9 would reach 0x10000. The test applies even when present
  // is false, and it needs memory_mapped and base to have been read.
  if (!c.uart.memory_mapped && c.uart.base > 0xFFF8)
    s.Fail("base", "a port-mapped UART needs 8 ports below 0x10000");
}

const SchemaTable &RedirectTableSchema() {
  static const SchemaTable table{.path = "redirect",
                                 .title = "the capture of the port-redirect stream",
                                 .meaning = "",
                                 .keys = {
                                     {.name = "present",
                                      .type = KeyType::kBool,
                                      .meaning = "something listens",
                                      .fallback = "true"},
                                     {.name = "port",
                                      .type = KeyType::kInteger,
                                      .meaning = "the port it listens on",
                                      .fallback = "0x80",
                                      .max = 0xFFFF},
                                 }};
  return table;
}

void ParseRedirectTable(TomlSection &s, BoardConfig &c) {
  c.redirect.present = s.Bool("present", c.redirect.present);
  // The cast loses nothing as long as the schema's max stays at 0xFFFF, the last x86 I/O port.
  c.redirect.port = static_cast<uint16_t>(s.Integer("port", c.redirect.port));
}

// DR2 and DR3 are x86 debug address registers. Neither key has a max, so a full-width address can
// be given.
const SchemaTable &HdtTableSchema() {
  static const SchemaTable table{
      .path = "hdt",
      .title = "the hardware debugger",
      .meaning = "",
      .keys = {
          {.name = "attached",
           .type = KeyType::kBool,
           .meaning = "the debugger is attached",
           .fallback = "true"},
          {.name = "dr2",
           .type = KeyType::kInteger,
           .meaning = "DR2 as the debugger left it before the firmware ran",
           .fallback = "0"},
          {.name = "dr3", .type = KeyType::kInteger, .meaning = "DR3, likewise", .fallback = "0"},
      }};
  return table;
}

// dr2 and dr3 are read even when attached is false, so a board can keep its values while the
// debugger is switched off.
void ParseHdtTable(TomlSection &s, BoardConfig &c) {
  c.hdt.attached = s.Bool("attached", c.hdt.attached);
  c.hdt.dr2 = s.Integer("dr2", c.hdt.dr2);
  c.hdt.dr3 = s.Integer("dr3", c.hdt.dr3);
}

// Each key switches one condition of the save table or the close, which lets a board break a
// single link and leave the others intact. With everything left at its fallback, all of them hold.
const SchemaTable &S3TableSchema() {
  static const SchemaTable table{
      .path = "s3",
      .title = "the S3 save table and the close",
      .meaning =
          "The S3 save table another module builds, and the platform's side of the close "
          "at ready-to-boot.",
      .keys = {
          {.name = "table",
           .type = KeyType::kBool,
           .meaning = "the table exists",
           .fallback = "true"},
          {.name = "signature_valid",
           .type = KeyType::kBool,
           .meaning = "its signature is intact",
           .fallback = "true"},
          {.name = "boundary_valid",
           .type = KeyType::kBool,
           .meaning = "its boundary marker is intact",
           .fallback = "true"},
          {.name = "comm_buffer",
           .type = KeyType::kBool,
           .meaning = "token 585 points at a communication buffer",
           .fallback = "true"},
          {.name = "smm_communication",
           .type = KeyType::kBool,
           .meaning = "the SMM Communication protocol is installed",
           .fallback = "true"},
      }};
  return table;
}

// The flags are not checked against each other: table = false with signature_valid = true is
// accepted, and both values are stored as given.
void ParseS3Table(TomlSection &s, BoardConfig &c) {
  c.s3.table = s.Bool("table", c.s3.table);
  c.s3.signature_valid = s.Bool("signature_valid", c.s3.signature_valid);
  c.s3.boundary_valid = s.Bool("boundary_valid", c.s3.boundary_valid);
  c.s3.comm_buffer = s.Bool("comm_buffer", c.s3.comm_buffer);
  c.s3.smm_communication = s.Bool("smm_communication", c.s3.smm_communication);
}

}  // namespace sim
