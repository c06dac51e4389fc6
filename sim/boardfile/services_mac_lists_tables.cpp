// Board-file tables of the outside DXE services ([services]) and the MAC lists of the board-hook
// consumer ([mac_lists]).
#include "sim/boardfile/services_mac_lists_tables.h"

#include <fmt/format.h>

#include "sim/dxe/setup_questions.h"

namespace sim {

namespace {

// Builds a Markdown table with one row per known setup question. The text starts directly at the
// header row, so whoever embeds it must put a blank line in front.
std::string QuestionTable() {
  std::string out = "| question | about | suppressed when |\n|---|---|---|\n";
  for (const auto &q : KnownSetupQuestions())
    out += fmt::format("| {} | {} | {} |\n", q.number, q.about, q.suppressed);
  return out;
}

}  // namespace

const SchemaTable &ServicesTableSchema() {
  // Built once, on the first call, and declared before the table because the table's initialiser
  // reads it.
  static const std::string meaning =
      "Services of the board's firmware that the driver uses; a board may lack them. The "
      "setup-control service is asked to suppress these questions of the Setup variable (what "
      "each shows is the service's affair; the report names each by what the driver ties it "
      "to):\n\n" +
      QuestionTable();
  static const SchemaTable table{
      .path = "services",
      .title = "outside DXE services",
      .meaning = meaning,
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

// Hands the values already in c to the reader as defaults, so the schema's fallback texts have to
// agree with the BoardConfig initial values.
void ParseServicesTable(TomlSection &s, BoardConfig &c) {
  // When false, InstallOutsideDxeServices creates no model, Boot::setup_control stays null, and
  // RecordOutcome lists no suppressed questions.
  c.services.setup_control = s.Bool("setup_control", c.services.setup_control);
  c.services.smbios = s.Bool("smbios", c.services.smbios);
}

const SchemaTable &MacListsTableSchema() {
  // The length limit of 4096 equals kMostListBytes in Boot::ConsultBoardHookProtocol, which
  // allocates that much for each list. Raise both together: there the filled area is clamped to
  // 4096 while the recorded length is not.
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

void ParseMacListsTable(TomlSection &s, BoardConfig &c) {
  // The cast keeps eight bits, which the schema's max of 0xFF matches. A byte the call writes with
  // this same value looks untouched in the list.
  c.mac_lists.fill = static_cast<uint8_t>(s.Integer("fill", c.mac_lists.fill));
  // A short length does not shrink the memory behind the list: the boot fills at least
  // kMacListRoom bytes and records this length beside them.
  c.mac_lists.first_length = s.Integer("first_length", c.mac_lists.first_length);
  c.mac_lists.second_length = s.Integer("second_length", c.mac_lists.second_length);
}

}  // namespace sim
