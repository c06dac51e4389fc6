/*
 * Turns the "bmc_i2c" object of a boot's JSON report into indented text, appended to the caller's
 * string. BmcI2cText fetches the section and hands it to one function for each part: input tokens,
 * callbacks, BMC exchanges and the timeline. They work from the JSON alone, so their keys have to
 * match those BmcI2cReport writes. Indexing a const nlohmann::json object with a key it lacks is
 * undefined, whereas Str gives an empty string.
 */
#include "sim/report/bmc_i2c_text.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "sim/report/time_text.h"

namespace sim {

namespace {

using nlohmann::json;

// An absent key gives an empty string, but a key whose value is not a string, null included, makes
// value() throw.
std::string Str(const json &j, const char *key) {
  return j.value(key, std::string());
}

// " (App: Master Write-Read)", or as much of it as has a name.
std::string CommandName(const json &x) {
  std::string netfn = Str(x, "netfn_name"), command = Str(x, "command_name");
  if (netfn.empty() && command.empty()) return "";
  if (command.empty()) return " (" + netfn + ")";
  return " (" + netfn + ": " + command + ")";
}

// What the DXE side makes of a token value.
std::string Meaning(unsigned token, unsigned value) {
  // An empty result makes InputTokens leave out the "; DXE:" part; token 447 has a text for every
  // value.
  switch (token) {
    case 4:
      if (value == 12 || value == 14) return "NIC presence check";
      if (value == 8) return "no MAC collection";
      if (value == 5 || value == 7) return "changed MAC collection";
      return "";
    case 446:
      return value == 3 || value == 6 ? "suppresses questions 1840-1852" : "";
    case 447:
      return value == 3 ? "M.2 slot record" : "no M.2 slot record";
    default:
      return "";
  }
}

void InputTokens(const json &section, std::string &out) {
  const json &inputs = section["board_inputs"];
  out += fmt::format("    board inputs: A = {}, B = {}\n", Str(inputs, "a"), Str(inputs, "b"));
  for (const auto &t : section["tokens"]) {
    unsigned token = t["token"], value = t["from_inputs"];
    std::string written = t["written"].is_null()
                              ? "not written"
                              : fmt::format("written 0x{:X}", t["written"].get<uint64_t>());
    // Only a token that was written can differ: 0xC from the inputs and 0x8 written is marked,
    // while null prints "not written" without the mark.
    bool differs = !t["written"].is_null() && t["written"].get<uint64_t>() != value;
    std::string meaning = Meaning(token, value);
    out +=
        fmt::format("      token {:>3} = 0x{:X} from the inputs, {}{}{}\n", token, value, written,
                    differs ? " (DIFFERS)" : "", meaning.empty() ? "" : "; DXE: " + meaning);
  }
}

void Callbacks(const json &section, std::string &out) {
  out += "    board-detection callbacks\n";
  // The widths pad short values and cut nothing, so a long fallback name pushes the rest of its
  // line to the right.
  for (const auto &c : section["callbacks"])
    out += fmt::format("      {:>12}  {:<28} ({}) took {} -> {}\n", MillisecondsText(c["start_ns"]),
                       Str(c, "callback"), Str(c, "ppi"), MillisecondsText(c["took_ns"]),
                       Str(c, "status"));
}

// When the BMC starts answering: "never", "at once", or after a number of requests and a time
// since power-on, whichever comes last.
std::string WhenReady(const json &bmc) {
  const json &requests = bmc["ready_after_requests"];
  // The JSON type decides: a string stands for a BMC that never answers, a number for a count of
  // requests.
  if (requests.is_string()) return "never";
  std::vector<std::string> after;
  // Zero means no such condition and adds nothing: 3 requests and 200 ms give "after 3 requests
  // and 200 ms", 0 and 200 give "after 200 ms".
  if (unsigned n = requests.get<unsigned>()) after.push_back(fmt::format("{} requests", n));
  if (uint64_t ms = bmc.value("ready_after_ms", uint64_t{0}))
    after.push_back(fmt::format("{} ms", ms));
  if (after.empty()) return "at once";
  return "after " + (after.size() == 1 ? after[0] : after[0] + " and " + after[1]);
}

void BmcExchangesText(const json &bmc, std::string &out) {
  out += fmt::format(
      "    BMC: answers {}; not ready: {}; response size counts {}; {} requests received\n",
      WhenReady(bmc), Str(bmc, "not_ready_answer"), Str(bmc, "response_size"),
      bmc["requests_received"].get<unsigned>());
  for (const auto &x : bmc["exchanges"])
    out += fmt::format(
        "      #{:<3} {:>12}  netfn {} cmd {}{}  [{}] room {:>2} -> {} size {} [{}]  {}\n",
        x["number"].get<unsigned>(), MillisecondsText(x["start_ns"]), Str(x, "netfn"),
        Str(x, "command"), CommandName(x), Str(x, "request"), x["capacity"].get<unsigned>(),
        Str(x, "status"), x["size"].get<unsigned>(), Str(x, "response"), Str(x, "note"));
  for (const auto &d : bmc["private_bus_devices"]) {
    std::string writes;
    // Each write brings its own leading space, which is why the line's format has none after the
    // device's colon.
    for (const auto &w : d["writes"])
      writes += fmt::format(" {}<-{}", Str(w, "register"), Str(w, "value"));
    out += fmt::format("      private bus 0 device {}:{}\n", Str(d, "device"),
                       writes.empty() ? " nothing written" : writes);
  }
}

// Byte access, SMBus and channel services in the order they were called.
void Timeline(const json &section, std::string &out) {
  out += "    bus and channel-service operations\n";
  for (const auto &e : section["timeline"])
    out += fmt::format("      {:>12}  {:<20} {}\n", MillisecondsText(e["ns"]), Str(e, "service"),
                       Str(e, "text"));
  out += fmt::format("      channel switch left at {}\n", Str(section, "channel_switch"));
}

}  // namespace

void BmcI2cText(const json &boot, std::string &out) {
  // The section is absent from reports made without detail and for boards without the BMC
  // platform; out is then left unchanged.
  if (!boot.contains("bmc_i2c")) return;
  const json &section = boot["bmc_i2c"];
  out += "  BMC, I2C and channel programming\n";
  InputTokens(section, out);
  Callbacks(section, out);
  BmcExchangesText(section["bmc"], out);
  Timeline(section, out);
}

}  // namespace sim
