// Board-file tables of the board as a whole, the configuration tokens, the Setup variable, the
// processor, the order of the platform's PPIs, connect-notify and fault injection.
#include "sim/boardfile/foundation_sections.h"

#include <fmt/format.h>

#include "sim/machine/guid_names.h"
#include "sim/pcd/token_table.h"

namespace sim {

namespace {

// Describes eight top-level tables of a board file, from [board] to [bounds], and copies their
// values into BoardConfig. Each has a schema function that returns a description built once, and a
// parse function that reads the same keys through TomlSection, where types and ranges are checked.
// A key added to one of the pair needs its counterpart in the other. Parsers mostly pass the
// current BoardConfig value as the fallback, so absent keys change nothing. The small functions at
// the top supply name lists and token texts to the schemas and error messages.
std::vector<std::string> GuidChoices() {
  return KnownGuidNames();
}
std::vector<std::string> ServiceChoices() {
  return FaultServiceNames();
}
// Called through the schema's choices members. The parsers dereference StatusByName() on names
// from this list, so it has to stay drawn from StatusNames().
std::vector<std::string> StatusChoices() {
  std::vector<std::string> names;
  for (const auto &[name, status] : StatusNames()) names.push_back(name);
  return names;
}

// Joins the token numbers into one line, such as "584, 585", for the schema's range text and for
// the error about an unknown token. The separator goes in front of each number but the first, so
// an empty list gives an empty string.
std::string TokenNumbers() {
  std::string out;
  for (const auto &t : KnownTokens()) out += (out.empty() ? "" : ", ") + std::to_string(t.number);
  return out;
}

// Builds a Markdown table with one row per known token, which TokensTableSchema appends to its
// description. Widths are stored in bytes and shown in bits, so a 4-byte token reads "32 bits". A
// null written_by means that no module writes the token, and the row then names the board file.
std::string TokenTable() {
  std::string out = "| token | width | written by | holds |\n|---|---|---|---|\n";
  for (const auto &t : KnownTokens())
    out +=
        fmt::format("| {} | {} bits | {} | {} |\n", t.number, t.bytes * 8,
                    t.written_by ? t.written_by : "outside the modules: the board file", t.meaning);
  return out;
}

}  // namespace

const SchemaTable &BoardTableSchema() {
  // The fallback is text in the form a board file would use, hence the quotes inside the string
  // for name. The value used when a key is absent comes from BoardConfig through ParseBoardTable,
  // so a changed default has to be changed in both places.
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

void ParseBoardTable(TomlSection &s, BoardConfig &c) {
  c.name = s.String("name", c.name);
  // The schema's range of 1 to 64 rules out a board with no boot at all and fits the cast.
  c.max_boots = static_cast<unsigned>(s.Integer("max_boots", c.max_boots));
}

const SchemaTable &TokensTableSchema() {
  // Both strings are built before the table because its initializer uses them, and they are static
  // like the table. They are made on the first call only, from the tokens known at that time.
  static const std::string meaning =
      "Configuration tokens as the platform has them before the modules run, by number. A "
      "token that a module writes keeps the board's value only until then; the report lists "
      "every value the modules overwrote. Tokens 584 and 585 hold addresses of firmware memory, "
      "which a board file cannot name: only 0 may be given.\n\n" +
      TokenTable();
  static const std::string numbers = TokenNumbers();
  // A token's largest value depends on its width, which one map_value cannot express as a number.
  // The range here is therefore only text, and ParseTokensTable passes the real limit.
  static const SchemaTable table{
      .path = "tokens",
      .title = "configuration tokens",
      .meaning = meaning,
      .keys = {},
      .map_key = SchemaKey{.name = "<token>",
                           .type = KeyType::kInteger,
                           .meaning = "the token's number",
                           .max = 0xFFFFFFFF,
                           .range = numbers},
      .map_value = SchemaKey{.name = "(value)",
                             .type = KeyType::kInteger,
                             .meaning = "the token's value before the modules run",
                             .range = "as wide as the token"},
  };
  return table;
}

// Takes the tokens in key order and checks three things before storing one: that the number is
// known, that an address token is 0, and that the value fits the token's width. The first failure
// ends the parse, since Fail() does not return.
void ParseTokensTable(TomlSection &s, BoardConfig &c) {
  for (const auto &[number, key] : s.NumberKeys("token numbers")) {
    // The cast loses nothing as long as the schema limits token numbers to 0xFFFFFFFF.
    const TokenInfo *token = FindToken(static_cast<uint32_t>(number));
    if (!token)
      s.Fail(key, fmt::format("there is no token {}; the tokens are {}", number, TokenNumbers()));
    // Comes before the width check so that a nonzero address gets the message that explains the
    // reason. A value of 0 passes and is stored below like any other.
    if (token->address && s.Integer(key, 0) != 0)
      s.Fail(key, fmt::format("token {} holds an address of firmware memory; a board file can only "
                              "give 0",
                              number));
    // The largest value of the token's width: 1 byte gives (1 << 8) - 1 = 255, 2 bytes give 65535.
    // Eight bytes are handled apart because shifting a 64-bit value by 64 is undefined in C++.
    uint64_t max = token->bytes == 8 ? UINT64_MAX : (1ull << (8 * token->bytes)) - 1;
    // The computed limit narrows the schema's range, so too large a value is refused with the
    // key's name instead of being cut off.
    uint64_t value = s.Integer(key, 0, max);
    // Stored under the token's own number, so "501" and "0x1F5" set the same entry. Tokens that
    // the file does not list are not touched.
    c.tokens[token->number] = value;
  }
}

const SchemaTable &SetupTableSchema() {
  // The default size of 4092 is the largest that the module's read accepts. It also holds byte
  // 4062, which counts from 0 and so needs a size of at least 4063.
  static const SchemaTable table{
      .path = "setup",
      .title = "the Setup variable",
      .meaning = "The variable the PEI module reads byte 4062 of.",
      .keys = {
          {.name = "present",
           .type = KeyType::kBool,
           .meaning = "the variable exists",
           .fallback = "true"},
          {.name = "size",
           .type = KeyType::kInteger,
           .meaning = "its size in bytes; the module's read of more than 4092 bytes fails",
           .fallback = "4092",
           .max = 1u << 20},
          {.name = "byte_4062",
           .type = KeyType::kInteger,
           .meaning = "byte 4062; not 0 makes the PEI module set token 501 to 0xFF",
           .fallback = "0",
           .max = 0xFF},
      }};
  return table;
}

// The three keys are read independently, so size and byte_4062 are taken over even when present is
// false.
void ParseSetupTable(TomlSection &s, BoardConfig &c) {
  c.setup.present = s.Bool("present", c.setup.present);
  c.setup.size = s.Integer("size", c.setup.size);
  // The option byte is the variable's byte 4062; the schema's 0xFF limit makes the cast exact.
  c.setup.option_byte = static_cast<uint8_t>(s.Integer("byte_4062", c.setup.option_byte));
}

const SchemaTable &CpuTableSchema() {
  // Defined ahead of the [cpu] table, which keeps its address. The table has no fixed keys:
  // map_key and map_value describe whatever numbers the file lists. The value has no max because
  // an MSR is 64 bits wide.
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

// Fills the P-state fields and then the MSR presets. FID and DID are stored as given, so a did of
// 0 stays 0 here and has to be counted as 1 where the clock is computed.
void ParseCpuTable(TomlSection &s, BoardConfig &c) {
  c.cpu.pstate = static_cast<unsigned>(s.Integer("pstate", c.cpu.pstate));
  c.cpu.fid = static_cast<uint8_t>(s.Integer("fid", c.cpu.fid));
  c.cpu.did = static_cast<uint8_t>(s.Integer("did", c.cpu.did));
  TomlSection msrs = s.Table("msrs");
  // Entries are assigned one by one, so a listed MSR replaces a preset that BoardConfig already
  // has, and unlisted ones stay. The value is looked up by the key's original spelling, as "0x10"
  // and "16" are different TOML keys.
  for (const auto &[msr, key] : msrs.NumberKeys("MSR numbers"))
    c.cpu.msrs[static_cast<uint32_t>(msr)] = msrs.Integer(key, 0);
}

const SchemaTable &PeiTableSchema() {
  static const SchemaTable table{
      .path = "pei",
      .title = "the platform's PPIs",
      .meaning = "",
      .keys = {
          {.name = "ppi_order",
           .type = KeyType::kNames,
           .meaning = "the PPIs the platform installs after the module's entry, in this order; "
                      "names the board does not model are listed in the report",
           .fallback = "[\"smbus2\", \"stall\", \"ipmi-transport\", \"byte-access\", "
                       "\"channel-settings\", \"channel-programming\"]",
           .choices = GuidChoices},
      }};
  return table;
}

void ParsePeiTable(TomlSection &s, BoardConfig &c) {
  // A given list replaces the default order as a whole; nothing is merged. To move one PPI, a
  // board has to list all those it still wants installed.
  c.pei_ppi_order = s.Names("ppi_order", c.pei_ppi_order);
}

const SchemaTable &ConnectNotifyTableSchema() {
  static const SchemaTable table{
      .path = "connect_notify",
      .title = "installations of the connect-notify protocol",
      .meaning = "",
      .keys = {
          {.name = "before_driver",
           .type = KeyType::kBool,
           .meaning = "the platform installs it once before the driver's entry",
           .fallback = "false"},
          {.name = "after_driver",
           .type = KeyType::kInteger,
           .meaning = "installations after the driver's entry",
           .fallback = "1",
           .max = 8},
      }};
  return table;
}

void ParseConnectNotifyTable(TomlSection &s, BoardConfig &c) {
  c.connect_notify.before_driver = s.Bool("before_driver", c.connect_notify.before_driver);
  // The range ends at 8, and 0 is a valid count, for a board whose platform does not install the
  // protocol after the driver's entry.
  c.connect_notify.after_driver =
      static_cast<unsigned>(s.Integer("after_driver", c.connect_notify.after_driver));
}

const SchemaTable &FaultsTableSchema() {
  // Describes one table of chosen calls. The status has no fallback here, since it is needed
  // exactly when null_interface is not set; a condition between two keys is left to
  // ParseCallFault.
  static const SchemaTable call_fault{
      .path = "faults.services.<service>",
      .title = "a service's chosen calls that fail",
      .meaning =
          "Calls are counted from 1 in each boot; PEI's and DXE's AllocatePool count "
          "together.",
      .keys = {{.name = "call",
                .type = KeyType::kInteger,
                .meaning = "the one call that fails (give call or from_call)",
                .min = 1,
                .max = 1u << 30},
               {.name = "from_call",
                .type = KeyType::kInteger,
                .meaning = "the first of the calls that fail: it and every later one",
                .min = 1,
                .max = 1u << 30},
               {.name = "status",
                .type = KeyType::kChoice,
                .meaning = "what the call returns: an error fails it without effect, a warning "
                           "lets it act (required unless null_interface)",
                .choices = StatusChoices},
               {.name = "null_interface",
                .type = KeyType::kBool,
                .meaning = "LocatePpi and LocateProtocol only: the call reports EFI_SUCCESS and "
                           "hands back no interface",
                .fallback = "false"}},
      .example =
          "CreateEvent = { call = 2, status = \"EFI_OUT_OF_RESOURCES\" }\n"
          "IpmiSendCommand = { from_call = 4, status = \"EFI_DEVICE_ERROR\" }\n"
          "LocateProtocol = [{ call = 1, null_interface = true }, { call = 3, status = "
          "\"EFI_NOT_FOUND\" }]",
  };
  // Keyed by service name. The value carries both choices and a table because it may be a status
  // string, a table or an array of tables, the three forms that ParseServiceFault tells apart.
  static const SchemaTable services{
      .path = "faults.services",
      .title = "services that fail",
      .meaning = "",
      .keys = {},
      .map_key = SchemaKey{.name = "<service>",
                           .type = KeyType::kChoice,
                           .meaning = "the service",
                           .choices = ServiceChoices},
      .map_value = SchemaKey{.name = "(value)",
                             .type = KeyType::kChoice,
                             .meaning = "the status every call returns (an error makes it fail "
                                        "without effect, a warning lets it act and returns the "
                                        "warning); or a table, or an array of tables, choosing "
                                        "the calls that fail",
                             .choices = StatusChoices,
                             .table = &call_fault},
  };
  static const SchemaTable table{
      .path = "faults",
      .title = "fault injection",
      .meaning =
          "Services of the virtual platform that fail, so that every failure path of the "
          "modules can be driven.",
      .keys = {
          {.name = "hidden",
           .type = KeyType::kNames,
           .meaning = "PPIs and protocols that LocatePpi and LocateProtocol do not find, even "
                      "when installed",
           .fallback = "[]",
           .choices = GuidChoices},
          {.name = "refuse_install",
           .type = KeyType::kNames,
           .meaning = "PPIs and protocols whose installation is refused",
           .fallback = "[]",
           .choices = GuidChoices},
          {.name = "services",
           .type = KeyType::kTable,
           .meaning = "services that fail, by name",
           .table = &services},
          {.name = "fail_pool_call",
           .type = KeyType::kInteger,
           .meaning = "the Nth AllocatePool call of every boot fails (0: none)",
           .fallback = "0",
           .max = 1u << 20},
          {.name = "pool_exhausted",
           .type = KeyType::kBool,
           .meaning = "every AllocatePool call fails",
           .fallback = "false"},
      }};
  return table;
}

namespace {

// { call = 2, status = "..." } or { from_call = 2, ... } or { call = 1, null_interface = true }.
CallFault ParseCallFault(TomlSection &t, const std::string &service) {
  CallFault f;
  f.service = service;
  // True when both keys are given and also when neither is, so exactly one of them gets past this
  // line.
  if (t.Has("call") == t.Has("from_call")) t.Fail("call", "give either call or from_call");
  f.from_on = t.Has("from_call");
  // Reads whichever of the two keys is present, so the fallback 1 is not used. The schema's bounds
  // of 1 and 1 << 30 rule out call 0 and fit an unsigned int.
  f.call = static_cast<unsigned>(t.Integer(f.from_on ? "from_call" : "call", 1));
  f.null_interface = t.Bool("null_interface", false);
  // Only a fault point marked as locate hands back an interface that could be left out; for other
  // services the option has no meaning.
  if (f.null_interface && !FindFaultPoint(service)->locate)
    t.Fail("null_interface", "only LocatePpi and LocateProtocol can succeed without an interface");
  if (f.null_interface && t.Has("status"))
    t.Fail("status", "a locate without an interface reports EFI_SUCCESS");
  if (!f.null_interface) {
    // Required here instead of in the schema, because a null_interface entry must not have a
    // status. The check also means that Choice() below does not return its empty fallback, for
    // which there would be no status to dereference.
    if (!t.Has("status")) t.Fail("status", "is required");
    f.status = *StatusByName(t.Choice("status", ""));
  }
  // Last on purpose: it fails on keys that no accessor has read yet, so an earlier call would
  // refuse valid ones.
  t.RejectUnknownKeys();
  return f;
}

// One entry of [faults.services]: the service's name and what its calls return, at every call
// or at chosen ones.
void ParseServiceFault(TomlSection &services, const std::string &name, Faults &faults) {
  // Checked before the value is looked at, so a misspelled service is reported as such, with the
  // known names, and not as a bad value.
  if (!IsFaultService(name)) services.Fail(name, UnknownNameMessage(name, FaultServiceNames()));
  if (services.IsTable(name)) {
    TomlSection t = services.Table(name);
    faults.calls.push_back(ParseCallFault(t, name));
  } else if (services.IsArray(name)) {
    // Each element becomes its own CallFault, so a service can fail in different ways at different
    // calls, such as no interface at call 1 and EFI_NOT_FOUND at call 3.
    for (TomlSection &t : services.Tables(name)) faults.calls.push_back(ParseCallFault(t, name));
  } else {
    // The plain form: one status for all calls. It goes to service_status, apart from the chosen
    // calls in faults.calls.
    faults.service_status[name] = *StatusByName(services.Choice(name, ""));
  }
}

}  // namespace

void ParseFaultsTable(TomlSection &s, BoardConfig &c) {
  // The fallback is an empty list, so an absent key adds nothing. The names have passed the
  // GuidChoices check, which the dereference of GuidByName() depends on.
  for (const auto &name : s.Names("hidden", {})) c.faults.hidden.insert(*GuidByName(name));
  for (const auto &name : s.Names("refuse_install", {}))
    c.faults.refuse_install.insert(*GuidByName(name));
  TomlSection services = s.Table("services");
  // Service names are data, not fixed keys, so the table is walked by what the file holds.
  for (const auto &name : services.Keys()) ParseServiceFault(services, name, c.faults);
  c.faults.fail_pool_call =
      static_cast<unsigned>(s.Integer("fail_pool_call", c.faults.fail_pool_call));
  c.faults.pool_exhausted = s.Bool("pool_exhausted", c.faults.pool_exhausted);
}

const SchemaTable &BoundsTableSchema() {
  // max_steps and max_instructions have no upper limit, as their fields take the full value from
  // Integer(). The two time bounds end at one day: 86,400,000 ms and 86,400 s.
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
  // The key is in milliseconds and the field in nanoseconds, so the fallback is divided before the
  // read and the result multiplied after it: 600000 ms becomes 600,000,000,000 ns. The limit of
  // one day stays far below what 64 bits hold. The default should be whole milliseconds, because
  // the division drops the rest; one under 1 ms would turn into 0, which lifts the bound.
  c.bounds.max_ns = s.Integer("max_virtual_ms", c.bounds.max_ns / 1'000'000) * 1'000'000;
  c.bounds.max_steps = s.Integer("max_steps", c.bounds.max_steps);
  c.bounds.max_instructions = s.Integer("max_instructions", c.bounds.max_instructions);
  // A value of 0 is passed on unchanged, as with the other bounds, and means no limit.
  c.bounds.wall_seconds = static_cast<unsigned>(s.Integer("wall_seconds", c.bounds.wall_seconds));
}

}  // namespace sim
