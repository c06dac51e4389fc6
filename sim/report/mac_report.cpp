/*
 * Decodes the two MAC lists that the board hook filled in, for JSON, for per-port lookup and for
 * text. Each list is a count byte followed by six-byte addresses, and what the call wrote is told
 * by comparing with the byte the lists were filled with beforehand. Entries does the decoding for
 * both ListReport and MacListEntries; the latter also assigns ports where the second list skipped
 * some. RenderMacLists works from the JSON alone, including any sources added to its entries in
 * between.
 */
#include "sim/report/mac_report.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>

#include "sim/devices/nic_description.h"
#include "sim/io/json_file.h"
#include "sim/report/mac_sources.h"

namespace sim {

namespace {

using nlohmann::json;

std::string HexBytes(const std::vector<uint8_t> &bytes) {
  std::string text;
  for (size_t i = 0; i < bytes.size(); ++i) text += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return text;
}

// Runs of positions in [from, to) whose byte is not the fill byte any more, as "3..9".
json WrittenRanges(const std::vector<uint8_t> &list, size_t from, size_t to, uint8_t fill) {
  json out = json::array();
  // With fill AA, the bytes AA 01 02 AA 03 give "1..2" and "4". A byte written with the fill value
  // itself cannot be told from an untouched one, so it splits or shortens a run.
  for (size_t i = from; i < to;) {
    if (list[i] == fill) {
      ++i;
      continue;
    }
    size_t end = i;
    while (end + 1 < to && list[end + 1] != fill) ++end;
    out.push_back(end == i ? fmt::format("{}", i) : fmt::format("{}..{}", i, end));
    i = end + 1;
  }
  return out;
}

// Each entry the count byte at count_at announces; none while the count byte still holds the
// fill byte.
std::vector<MacListEntry> Entries(const std::vector<uint8_t> &list, size_t length, uint8_t fill,
                                  size_t count_at, unsigned first_port, unsigned ports,
                                  const char *name) {
  std::vector<MacListEntry> entries;
  uint8_t count = list[count_at];
  if (count == fill) return entries;
  for (unsigned n = 0; n < count; ++n) {
    // Entries follow the count byte without gaps. With count_at 3, entry 0 takes bytes 4 to 9;
    // with count_at 0, entries 0 to 2 start at bytes 1, 7 and 13.
    size_t at = count_at + 1 + 6 * n;
    MacListEntry e;
    e.list = name;
    e.entry = n;
    // Position tells the port only when the list holds every port it can. Otherwise the port stays
    // unset, because the list does not say which ones were skipped.
    if (count == ports) e.lan_port = first_port + n;
    // Checked against the list's own length and not the room behind it. An announced entry that
    // does not fit is kept with a placeholder text, so the number of entries still equals the
    // count byte.
    if (at + 6 <= length) {
      e.mac = MacText(&list[at]);
      e.all_ones = std::all_of(&list[at], &list[at + 6], [](uint8_t b) { return b == 0xFF; });
      e.all_zeros = std::all_of(&list[at], &list[at + 6], [](uint8_t b) { return b == 0x00; });
    } else {
      e.mac = "(past the end of the list)";
    }
    entries.push_back(std::move(e));
  }
  return entries;
}

// A list of length bytes (in room of list.size()) with its count byte at position count_at; its
// entries belong to first_port onwards. The second list skips absent ports, so its entries name
// a port only when all three are there.
json ListReport(const std::vector<uint8_t> &list, size_t length, uint8_t fill, size_t count_at,
                unsigned first_port, unsigned ports, const char *name) {
  json out = {{"length", length},
              {"bytes", HexBytes(std::vector<uint8_t>(list.begin(), list.begin() + length))},
              {"written", WrittenRanges(list, 0, length, fill)},
              {"entries", json::array()}};
  // Anything in the room behind the list that lost its fill byte was written past the end; the key
  // is left out when there is none.
  json past = WrittenRanges(list, length, list.size(), fill);
  if (!past.empty()) out["written_past_end"] = past;
  uint8_t count = list[count_at];
  if (count == fill) {
    // The count becomes a string here and a number below, so readers of the report must check its
    // type, as RenderMacLists does.
    out["count"] = "untouched";
    return out;
  }
  out["count"] = count;
  for (auto &e : Entries(list, length, fill, count_at, first_port, ports, name)) {
    json entry = {{"entry", e.entry}};
    if (e.lan_port) entry["lan_port"] = *e.lan_port;
    entry["mac"] = std::move(e.mac);
    out["entries"].push_back(entry);
  }
  return out;
}

}  // namespace

std::vector<MacListEntry> MacListEntries(const BootRecord::MacLists &lists) {
  std::vector<MacListEntry> entries =
      Entries(lists.first, lists.first_length, lists.fill, 3, 1, 1, "first");
  std::vector<MacListEntry> second =
      Entries(lists.second, lists.second_length, lists.fill, 0, 2, 3, "second");
  // The second list skips the ports without a controller: with as many entries as fitted
  // ports, each entry is the next fitted port's.
  std::vector<unsigned> fitted;
  // Ports are numbered from 1 but ports_fitted is indexed from 0. With ports 2 and 4 fitted and
  // two entries, entry 0 is given port 2 and entry 1 port 4.
  for (unsigned port = 2; port <= 4; ++port)
    if (lists.ports_fitted[port - 1]) fitted.push_back(port);
  // When the numbers differ, the entries keep what Entries set: ports 2 to 4 for a count of three,
  // no port for any other count.
  if (second.size() == fitted.size())
    for (size_t n = 0; n < second.size(); ++n) second[n].lan_port = fitted[n];
  for (auto &e : second) entries.push_back(std::move(e));
  return entries;
}

// An empty string means a fitted port that no entry has named yet, so the absent ports have to be
// marked before the entries are placed.
std::optional<std::array<std::string, 4>> MacsByLanPort(const BootRecord::MacLists &lists) {
  std::array<std::string, 4> ports;
  for (unsigned port = 1; port <= 4; ++port)
    if (!lists.ports_fitted[port - 1]) ports[port - 1] = "absent";
  for (const MacListEntry &e : MacListEntries(lists)) {
    // Gives up on an entry without a port or one whose place is taken. A count of three with port
    // 3 absent ends here, as the second entry claims a port marked "absent".
    if (!e.lan_port || !ports[*e.lan_port - 1].empty()) return std::nullopt;
    ports[*e.lan_port - 1] = e.mac;
  }
  for (auto &mac : ports)
    if (mac.empty()) mac = "none";  // fitted, and the call left its entry out
  return ports;
}

json MacListsReport(uint64_t status, uint8_t fill, const std::vector<uint8_t> &first,
                    size_t first_length, const std::vector<uint8_t> &second, size_t second_length) {
  // The position of the count byte, the first port and the number of ports must stay the same as
  // in MacListEntries, or the report and the per-port lookup would disagree.
  return {{"status", fmt::format("0x{:X}", status)},
          {"marker", fmt::format("0x{:02X}", fill)},
          {"first_list", ListReport(first, first_length, fill, 3, 1, 1, "first")},
          {"second_list", ListReport(second, second_length, fill, 0, 2, 3, "second")}};
}

void RenderMacLists(const json &boot, std::string &out) {
  if (!boot.contains("macs")) return;
  const json &macs = boot["macs"];
  out += fmt::format("  MAC lists (board-hook slot 4 returned {}; lists filled with {} before)\n",
                     macs["status"].get<std::string>(), macs["marker"].get<std::string>());
  auto list = [&](const char *title, const json &l, const char *ports) {
    const json &count = l["count"];
    out += fmt::format("    {} ({}): count {}\n", title, ports,
                       count.is_string() ? count.get<std::string>() : sim::JsonText(count));
    for (const auto &e : l["entries"]) {
      std::string who = e.contains("lan_port")
                            ? fmt::format("LAN port {}", e["lan_port"].get<unsigned>())
                            : fmt::format("entry {}", e["entry"].get<unsigned>());
      // The source is present only if AddMacSources ran on this JSON and found a store for the
      // entry.
      out += fmt::format("      {:<12} {}{}\n", who, e["mac"].get<std::string>(),
                         e.contains("source") ? "  " + MacSourceText(e["source"]) : "");
    }
    std::string written;
    for (const auto &r : l["written"])
      written += (written.empty() ? "" : ", ") + r.get<std::string>();
    out += fmt::format("      bytes      {}\n", l["bytes"].get<std::string>());
    out += fmt::format("      written    {}; every other byte untouched\n",
                       written.empty() ? "none" : written);
    // These positions count from the start of the list, so the first one possible equals the
    // list's length.
    if (l.contains("written_past_end")) {
      std::string past;
      for (const auto &r : l["written_past_end"])
        past += (past.empty() ? "" : ", ") + r.get<std::string>();
      out += fmt::format("      written past the end of the {}-byte list: {}\n",
                         l["length"].get<size_t>(), past);
    }
  };
  list("first list", macs["first_list"], "LAN port 1");
  list("second list", macs["second_list"], "LAN ports 2..4, absent ports skipped");
}

}  // namespace sim
