// Board-file tables of the serial console UART ([uart]), the redirect port ([redirect]) and the HDT
// debugger ([hdt]).
#include "sim/boardfile/uart_redirect_hdt_tables.h"

namespace sim {

namespace {

// Describes and reads the tables for three debugging aids: the serial console, the port-redirect
// capture and the hardware debugger. The parsers copy keys into separate parts of BoardConfig and
// share no state, so they can run in any order. Only the UART has a rule that spans two keys, and
// it is checked once its values are in place.
std::vector<std::string> LineStatusChoices() {
  return {"ready", "after_reads", "never"};
}

}  // namespace

const SchemaTable &UartTableSchema() {
  // Fallback texts are written as they would stand in the board file, which is why the line_status
  // one carries its own quotes. The choices entry names the function LineStatusChoices, not a
  // list, so the accepted words stay in one place.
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
  // The table is a function-local static, so the returned reference stays valid after the call and
  // later calls get the same object.
  return table;
}

void ParseUartTable(TomlSection &s, BoardConfig &c) {
  c.uart.present = s.Bool("present", c.uart.present);
  c.uart.memory_mapped = s.Bool("memory_mapped", c.uart.memory_mapped);
  c.uart.base = s.Integer("base", c.uart.base);
  c.uart.line_status = s.Choice("line_status", c.uart.line_status);
  // This count is read and stored whatever line_status says; a value given with "ready" or "never"
  // is not rejected here, though its meaning is tied to "after_reads".
  c.uart.ready_after_reads = s.Integer("ready_after_reads", c.uart.ready_after_reads);
  c.uart.stuck_after_bytes = s.Integer("stuck_after_bytes", c.uart.stuck_after_bytes);
  // This has to follow the reads of memory_mapped and base, since either may come from the file.
  // The UART takes base to base + 7: 0xFFF8 ends at 0xFFFF and is the highest that fits, while
  // 0xFFF9 would reach 0x10000. The default 0x3F8 covers 0x3F8 to 0x3FF. A memory-mapped base gets
  // no upper limit here.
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
  // The field is 16 bits wide, like an x86 port number, and the schema's limit of 0xFFFF is the
  // largest value the cast keeps whole. The documented default, 0x80, is also one of the POST-code
  // display's ports.
  c.redirect.port = static_cast<uint16_t>(s.Integer("port", c.redirect.port));
}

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

// The register values are read even when attached is false, so a board file may keep them while
// the debugger is switched off.
void ParseHdtTable(TomlSection &s, BoardConfig &c) {
  c.hdt.attached = s.Bool("attached", c.hdt.attached);
  // The schema sets no limit for DR2 or DR3, and the values are stored without a narrowing cast,
  // unlike the redirect port.
  c.hdt.dr2 = s.Integer("dr2", c.hdt.dr2);
  c.hdt.dr3 = s.Integer("dr3", c.hdt.dr3);
}

}  // namespace sim
