/*
 * Renders a finished run's report JSON as text. RenderReport prints the board and firmware lines,
 * then for each boot a heading and the sections that Sections lists, each of which reads that
 * boot's object and appends to one common string. The sections written here share nothing else, so
 * their order is only the order of the text. Fields read through value() or after contains() may
 * be absent; those read with [] on const JSON must exist, because the library does not handle a
 * missing key there. RenderSmbiosHex is a separate pass over the same boots.
 */
#include "sim/report/report_text.h"

#include <fmt/format.h>

#include <charconv>
#include <functional>
#include <nlohmann/json.hpp>
#include <utility>
#include <vector>

#include "sim/dxe/setup_questions.h"
#include "sim/io/json_file.h"
#include "sim/pcd/token_table.h"
#include "sim/report/bmc_i2c_text.h"
#include "sim/report/hob_halt_text.h"
#include "sim/report/mac_report.h"
#include "sim/report/pci_detail.h"
#include "sim/report/pcie_report.h"
#include "sim/report/run_summary.h"
#include "sim/report/smbios_decode.h"
#include "sim/report/time_text.h"

namespace sim {

namespace {

using Section = std::function<void(const nlohmann::json &boot, std::string &out)>;

void Phases(const nlohmann::json &boot, std::string &out) {
  out += "  phases (virtual time)\n";
  out += fmt::format("    {:>12}  {:<48} {}\n", "start", "phase", "took");
  for (const auto &p : boot.value("phases", nlohmann::json::array())) {
    // Both times count nanoseconds from the same zero, so a phase from 2000000 to 5000000 took
    // 3000000 ns. A phase without "end_ns" is still listed, with words in place of the duration.
    uint64_t start = p["start_ns"];
    std::string took = p.contains("end_ns") ? MillisecondsText(p["end_ns"].get<uint64_t>() - start)
                                            : "did not end";
    out += fmt::format("    {:>12}  {:<48} {}\n", MillisecondsText(start),
                       p["name"].get<std::string>(), took);
  }
}

void Tokens(const nlohmann::json &boot, std::string &out) {
  out += "  configuration tokens\n";
  // Kept in a named variable because items() refers to the object it walks; called on the
  // temporary that value() returns, it would be left dangling. The keys are text and come in text
  // order, so token "10" is printed before "9".
  const nlohmann::json tokens = boot.value("tokens", nlohmann::json::object());
  for (const auto &[token, value] : tokens.items()) {
    uint32_t number = 0;
    auto [end, error] = std::from_chars(token.data(), token.data() + token.size(), number);
    // A name is looked up only if the whole key is a decimal number that fits 32 bits. For "12x"
    // the conversion stops at the "x", so end falls short and the token is printed without a name
    // instead of with that of token 12.
    const TokenInfo *info =
        error == std::errc() && end == token.data() + token.size() ? FindToken(number) : nullptr;
    std::string text = fmt::format("0x{:X}", value.get<uint64_t>());
    out += info ? fmt::format("    {:>4} = {:<12} {}\n", token, text, info->name)
                : fmt::format("    {:>4} = {}\n", token, text);
  }
  for (const auto &w : boot.value("token_writes", nlohmann::json::array()))
    out += fmt::format("    {:>12}  {} wrote token {} = 0x{:X} ({} bytes)\n",
                       MillisecondsText(w["ns"]), w["phase"].get<std::string>(),
                       w["token"].get<uint32_t>(), w["value"].get<uint64_t>(),
                       w["bytes"].get<unsigned>());
  for (const auto &o : boot.value("token_presets_overwritten", nlohmann::json::array()))
    out += fmt::format("    token {}: the board file's 0x{:X} held only until {} wrote 0x{:X}\n",
                       o["token"].get<uint32_t>(), o["preset"].get<uint64_t>(),
                       o["phase"].get<std::string>(), o["written"].get<uint64_t>());
}

// A BOOLEAN the report keeps as 0 or 1, as the firmware's TRUE or FALSE.
std::string Boolean(const nlohmann::json &v) {
  // Only a JSON boolean or an unsigned number counts. Null, text and a number stored from a signed
  // type all give "-", so whoever fills these fields must store an unsigned value or a bool.
  if (v.is_boolean()) return v.get<bool>() ? "TRUE" : "FALSE";
  if (v.is_number_unsigned()) return v.get<uint64_t>() ? "TRUE" : "FALSE";
  return "-";
}

// What the board-hook PPI's consumer got back, entry by entry ("not installed", or nothing when
// the boot ended before its first answer).
std::string BoardHookPpiText(const nlohmann::json &hook) {
  // A string is an outcome already put into words and passes through unchanged. Any other value
  // that is not an object, null included, means no answer was recorded.
  if (hook.is_string()) return hook.get<std::string>();
  if (!hook.is_object()) return "no answer (the boot ended first)";
  // An absent entry 3 becomes an empty object, so its status and output fall back to "-" while the
  // flag, printed as raw JSON, reads null.
  const auto &e3 = hook.value("entry3", nlohmann::json::object());
  return fmt::format("entry 0 {}, entry 3 {} (output {}, flag {}), entry 4 {}",
                     Boolean(hook.value("entry0", nlohmann::json())), e3.value("status", "-"),
                     e3.value("output", "-"), e3.value("flag", nlohmann::json()).dump(),
                     Boolean(hook.value("entry4", nlohmann::json())));
}

std::string BoardHookProtocolText(const nlohmann::json &hook) {
  if (hook.is_string()) return hook.get<std::string>();
  if (!hook.is_object()) return "no answer (the boot ended first)";
  std::string out;
  // The list fixes both which slots are shown and their order; a slot missing from the report is
  // passed over. The label takes its digit from the fifth character of the key, slot[4], so
  // "slot2" gives '2' and a new key must keep that shape.
  for (const char *slot : {"slot0", "slot1", "slot2", "slot5"}) {
    if (!hook.contains(slot)) continue;
    // Slot 1 is printed as raw JSON because its value is not treated as a BOOLEAN: a 5 there stays
    // 5, where the other slots would show TRUE.
    std::string value = std::string(slot) == "slot1" ? hook[slot].dump() : Boolean(hook[slot]);
    out += fmt::format("{}slot {} {}", out.empty() ? "" : ", ", slot[4], value);
  }
  return out;
}

void Interfaces(const nlohmann::json &boot, std::string &out) {
  out += "  PEI\n";
  const auto &pei = boot.value("pei", nlohmann::json::object());
  out += fmt::format("    entry returned {}\n", pei.value("entry_status", "-"));
  for (const auto &p : pei.value("ppis", nlohmann::json::array()))
    out += fmt::format("    PPI {:<22} installed by {} at {}\n", p["name"].get<std::string>(),
                       p["installer"].get<std::string>(), MillisecondsText(p["ns"]));
  for (const auto &n : pei.value("not_modelled", nlohmann::json::array()))
    out += fmt::format("    PPI {:<22} not modelled on this board\n", n.get<std::string>());
  // An absent key and a null value differ: without the key no line is printed, with null the line
  // says that no answer came. The DXE hook below works the same way.
  if (pei.contains("board_hook_ppi"))
    out += fmt::format("    board-hook PPI: {}\n", BoardHookPpiText(pei["board_hook_ppi"]));
  out += "  DXE\n";
  const auto &dxe = boot.value("dxe", nlohmann::json::object());
  out += fmt::format("    entry returned {}\n", dxe.value("entry_status", "-"));
  for (const auto &p : dxe.value("protocols", nlohmann::json::array()))
    out += fmt::format("    protocol {:<22} installed by {} at {}\n", p["name"].get<std::string>(),
                       p["installer"].get<std::string>(), MillisecondsText(p["ns"]));
  if (dxe.contains("board_hook"))
    out += fmt::format("    board-hook protocol: {}\n", BoardHookProtocolText(dxe["board_hook"]));
}

void ResetsAndCmos(const nlohmann::json &boot, std::string &out) {
  out += "  resets and CMOS\n";
  // A reset entry must carry its value, port and time; only the reason is optional, and without it
  // the line ends after the time.
  if (boot.contains("reset"))
    out += fmt::format(
        "    reset: 0x{:02X} written to port {} at {}{}\n", boot["reset"]["value"].get<unsigned>(),
        boot["reset"]["port"].get<std::string>(), MillisecondsText(boot["reset"]["ns"]),
        boot["reset"].contains("reason") ? ": " + boot["reset"].value("reason", std::string())
                                         : std::string());
  else
    out += "    reset: none\n";
  const auto &cmos = boot.value("cmos", nlohmann::json::object());
  // The presence of "retry_counter" stands for the pair: "retry_counter_at_power_on" is then read
  // unchecked and must be stored with it. The access count may be missing and then shows as 0.
  if (cmos.contains("retry_counter"))
    out += fmt::format(
        "    CMOS 0x58 (presence retry counter): {} at power-on, {} at the end; {} CMOS accesses\n",
        cmos["retry_counter_at_power_on"].get<unsigned>(), cmos["retry_counter"].get<unsigned>(),
        cmos.value("accesses", 0u));
}

void SuppressedQuestions(const nlohmann::json &boot, std::string &out) {
  const auto &setup = boot.value("setup_control", nlohmann::json::object());
  // The default is true, so a report without this section counts as having the service and prints
  // an empty list with a count of 0. Only an explicit false gives the "not installed" line.
  if (!setup.value("installed", true)) {
    out += "  setup-control service: not installed on this board\n";
    return;
  }
  const auto &calls = setup.value("suppressed", nlohmann::json::array());
  out += fmt::format("  suppressed Setup questions, in call order ({})\n", calls.size());
  for (const auto &c : calls) {
    std::string variable = c["variable"].get<std::string>();
    unsigned number = c["question"].get<unsigned>();
    // The descriptions cover the variable named "Setup" alone. The same number in another
    // variable, or a number above 65535, is not looked up and is printed bare as
    // "variable:number".
    const SetupQuestion *question =
        variable == "Setup" && number <= UINT16_MAX ? FindSetupQuestion(number) : nullptr;
    std::string item = fmt::format("{}:{}", variable, number);
    out += question ? fmt::format("    {:<11} {}\n", item, question->about)
                    : fmt::format("    {}\n", item);
  }
}

void SmbiosRecords(const nlohmann::json &boot, std::string &out) {
  const auto &smbios = boot.value("smbios", nlohmann::json::object());
  // As with the Setup questions, a missing "installed" counts as true.
  if (!smbios.value("installed", true)) {
    out += "  SMBIOS table service: not installed on this board\n";
    return;
  }
  const auto &structures = smbios.value("structures", nlohmann::json::array());
  out += fmt::format("  SMBIOS structures added ({})\n", structures.size());
  for (const auto &s : structures) {
    std::string decoded = s["decoded"].get<std::string>();
    size_t at = 0;
    // Indents the decoded text line by line. For "A\nB" the first pass takes "A" and moves at to
    // 2, the second finds no newline and takes the rest. A final newline adds no blank line,
    // because at then equals the size and the loop ends.
    while (at < decoded.size()) {
      size_t end = decoded.find('\n', at);
      if (end == std::string::npos) end = decoded.size();
      out += "    " + decoded.substr(at, end - at) + "\n";
      at = end + 1;
    }
  }
  for (const auto &r : smbios.value("refused", nlohmann::json::array()))
    out += fmt::format("    refused a structure of {} bytes: {}\n", r["size"].get<uint64_t>(),
                       r["reason"].get<std::string>());
}

// The serial console as the UART sent it, with carriage returns dropped and other control
// bytes shown as escapes, so the report reads line by line.
std::string ConsoleLines(const std::string &console) {
  // Newlines are handled before the control-byte test, or they would come out as escapes too. The
  // casts to unsigned char matter where char is signed: a byte such as 0xE9 would otherwise be
  // negative, and its escape would not read \xE9.
  std::string out = "      | ";
  for (char c : console) {
    if (c == '\r') continue;
    if (c == '\n')
      out += "\n      | ";
    else if (static_cast<unsigned char>(c) < 0x20 || static_cast<unsigned char>(c) > 0x7E)
      out += fmt::format("\\x{:02X}", static_cast<unsigned char>(c));
    else
      out += c;
  }
  while (!out.empty() && out.back() != '\n') out.pop_back();
  return out;
}

// Keeps a message on its one report line by spelling out carriage returns and newlines. All other
// bytes, backslashes included, pass through unchanged, so this is no reversible encoding.
std::string OneLine(const std::string &text) {
  std::string out;
  for (char c : text) {
    if (c == '\r')
      out += "\\r";
    else if (c == '\n')
      out += "\\n";
    else
      out += c;
  }
  return out;
}

void DebugOutput(const nlohmann::json &boot, std::string &out) {
  const auto debug = boot.value("debug", nlohmann::json::object());
  if (debug.contains("serial_console")) {
    const std::string console = debug["serial_console"];
    // The count is of the raw console text, so it includes the carriage returns that ConsoleLines
    // drops.
    out += fmt::format("  serial console ({} bytes)\n", console.size());
    out += ConsoleLines(console);
  }
  if (debug.contains("redirect_messages")) {
    out += fmt::format("  redirect-port messages: {}\n", debug["redirect_messages"].size());
    for (const auto &m : debug["redirect_messages"]) out += fmt::format("    \"{}\"\n", OneLine(m));
  }
  if (debug.contains("hdt")) {
    const auto &hdt = debug["hdt"];
    out += fmt::format(
        "  HDT debugger: {}, {} traps seen, {} missed (not armed), {} message heads on 0xFFED\n",
        hdt["armed"].get<bool>() ? "armed" : "not armed", hdt["traps"].size(),
        hdt["missed_traps"].get<unsigned>(), hdt["message_heads"].get<size_t>());
    // The trap count in the line above is the length of this list; missed traps exist only as a
    // number and have no entries here.
    for (const auto &t : hdt["traps"])
      out += fmt::format("    at {} count {}: \"{}\"\n", t["address"].get<std::string>(),
                         t["count"].get<unsigned>(), OneLine(t["text"]));
  }
  // Unlike the debug parts above, the S3 heading is always printed, and a missing record is stated
  // in words.
  const auto s3 = boot.value("s3", nlohmann::json::object());
  out += "  S3 save kit\n";
  // "private_data" stands for three fields: when it is present, both flags are read unchecked and
  // have to be stored as well.
  if (s3.contains("private_data"))
    out +=
        fmt::format("    private record {}: boot-script lock flag {}, table-closed flag {}\n",
                    s3["private_data"].get<std::string>(), s3["boot_script_locked"].get<unsigned>(),
                    s3["table_closed"].get<unsigned>());
  else
    out += "    no private record\n";
  if (s3.contains("table"))
    out += fmt::format("    S3 save table: {}\n", s3["table"].get<std::string>());
  for (const auto &m : s3.value("close_messages", nlohmann::json::array())) {
    out += fmt::format("    close message ({} bytes): {}\n", m["size"].get<uint64_t>(),
                       m["bytes"].get<std::string>());
    for (const auto &p : m["problems"])
      out += fmt::format("      problem: {}\n", p.get<std::string>());
  }
  // An absent list and an empty one are treated alike, so the absence of a message is always
  // spelled out.
  if (s3.value("close_messages", nlohmann::json::array()).empty())
    out += "    no close message reached SMM\n";
}

// What a run of the real images saw that the host build cannot (none in a sound run).
void Findings(const nlohmann::json &boot, std::string &out) {
  if (!boot.contains("findings")) return;
  out += "  findings of the images\n";
  for (const auto &f : boot["findings"])
    out += fmt::format("    {} at {} in \"{}\": {}\n", f["kind"].get<std::string>(),
                       f["where"].get<std::string>(), f["phase"].get<std::string>(),
                       f["detail"].get<std::string>());
}

// What went wrong without ending the boot; nothing on a boot without warnings.
void WarningsText(const nlohmann::json &boot, std::string &out) {
  const auto warnings = boot.value("warnings", nlohmann::json::array());
  // The heading depends on the list having entries, so an empty list and an absent one both print
  // nothing.
  if (warnings.empty()) return;
  out += "  warnings\n";
  for (const auto &w : warnings)
    out += fmt::format("    {}: {}\n", w.value("kind", ""), w.value("detail", ""));
}

// Sections in report order; each subsystem of the board adds its own.
std::vector<Section> Sections(const ReportView &view) {
  // The order here is the order in the text. Without verbose, the detail's place is held by an
  // empty Section, which callers must test before calling, since calling an empty std::function
  // throws.
  std::vector<Section> sections = {
      Findings,
      WarningsText,
      Phases,
      Tokens,
      Interfaces,
      // PCIe tree, with --verbose every function in detail, and MAC lists
      RenderPcieTree,
      view.verbose ? RenderPcieDetail : Section(),
      RenderMacLists,

      // BMC, I2C and channel programming
      BmcI2cText,

      // resets, CMOS, suppressed questions, SMBIOS
      ResetsAndCmos,
      SuppressedQuestions,
      SmbiosRecords,

      // heap buffers, POST codes and halts
      HobAndHaltReportText,

      // serial console, redirect port, HDT, S3
      DebugOutput,
  };
  return sections;
}

}  // namespace

std::string RenderSmbiosHex(const nlohmann::json &report) {
  std::string out;
  for (const auto &boot : report["boots"]) {
    const auto &smbios = boot.value("smbios", nlohmann::json::object());
    for (const auto &s : smbios.value("structures", nlohmann::json::array())) {
      std::vector<uint8_t> bytes = SmbiosBytesFromHex(s["hex"].get<std::string>());
      // The size shown is byte 1 of the structure, the length of its formatted area by the SMBIOS
      // standard. The strings that follow are not counted, so the dump below can be longer than
      // this number. With fewer than two bytes there is no length to read and 0 is shown.
      out += fmt::format("\nboot {}: Handle {}, DMI type {}, {} bytes\n",
                         boot["index"].get<unsigned>(), s["handle"].get<std::string>(),
                         s["type"].get<unsigned>(), bytes.size() > 1 ? bytes[1] : 0);
      out += SmbiosHexDump(bytes);
    }
  }
  return out;
}

std::string BootEndText(const nlohmann::json &end) {
  std::string kind = end["kind"].get<std::string>();
  std::string detail = end["detail"].get<std::string>();
  // A "completed" end with no detail reads just "completed"; a kind "halt" with detail "x" would
  // read "ended by halt (x)".
  return fmt::format("{}{}{}", kind == "completed" ? "" : "ended by ", kind,
                     detail.empty() ? "" : " (" + detail + ")");
}

std::string RenderReport(const nlohmann::json &report, const ReportView &view) {
  const std::vector<Section> sections = Sections(view);
  std::string out;
  out.reserve(16 << 10);  // a boot's text is about 11 KiB: grown by doubling, it is copied often
  const auto &board = report["board"];
  // The origin grows in the order source, bases, settings, for example "a.json, starting from
  // b.json, --set x=1". Bases and settings may be absent, the source may not.
  std::string origin = board["source"].get<std::string>();
  for (const auto &base : board.value("bases", nlohmann::json::array()))
    origin += ", starting from " + base.get<std::string>();
  for (const auto &setting : board.value("settings", nlohmann::json::array()))
    origin += ", --set " + setting.get<std::string>();
  out += fmt::format("board: {} ({})\n", board["name"].get<std::string>(), origin);
  out += fmt::format("firmware: {}\n", FirmwareText(report, true));
  for (const auto &boot : report["boots"]) {
    out += fmt::format("\nboot {}: {} after {}\n", boot["index"].get<unsigned>(),
                       BootEndText(boot["end"]), MillisecondsText(boot["virtual_time_ns"]));
    // Skips the empty entry that Sections leaves when the view is not verbose. The list is built
    // once and reused for every boot.
    for (const auto &section : sections)
      if (section) section(boot, out);
  }
  return out;
}

}  // namespace sim
