// The BMC, bus and channel-service part of a boot's report: the board input bytes and the
// tokens they decode to, every IPMI exchange, the bus operations, the channel service calls and
// the virtual time each board-detection callback took.
#include "sim/report/bmc_i2c_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "board_detect_pei.h"
#include "board_tokens.h"
#include "sim/io/hex_text.h"
#include "sim/machine/guid_names.h"
#include "sim/machine/module_calls.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/ipmi_names.h"

namespace sim {

namespace {

using nlohmann::json;


// Puts the separator before each byte but the first, so nothing trails and an empty vector gives
// an empty string.
std::string Bytes(const std::vector<uint8_t> &bytes) {
  std::string out;
  out.reserve(bytes.size() * 3);
  for (uint8_t b : bytes) {
    if (!out.empty()) out += ' ';
    AppendHex(out, b, 2, true);
  }
  return out;
}

// The tokens the board inputs stand for, in the order the readout writes them.
json Decoded(uint8_t a, uint8_t b, const TokenStore &tokens) {
  // Mirrors the low four bits of A: bit 0 goes to bit 3, bit 1 to bit 2, bit 2 to bit 1 and bit 3
  // to bit 0. A = 0x03 gives 8 | 4 = 12.
  uint8_t reversed =
      static_cast<uint8_t>(((a & 1) << 3) | ((a & 2) << 1) | ((a & 4) >> 1) | ((a & 8) >> 3));
  // Exchanges bits 4 and 5 of A while moving them down: bit 5 becomes bit 0 and bit 4 becomes bit
  // 1, so A = 0x10 gives 2 and A = 0x20 gives 1.
  uint8_t swapped = static_cast<uint8_t>(((a >> 5) & 1) | ((a >> 3) & 2));
  // B is cut into three fields, bits 0-2, 3-5 and 6-7: B = 0x9E gives 6, 3 and 2. The last needs
  // no mask, since a uint8_t shifted right by 6 has two bits left.
  const std::vector<std::pair<uint32_t, uint8_t>> decoded = {
      {kTokenBoardConfig, reversed},
      {kTokenRiserConfig, static_cast<uint8_t>(b & 7)},
      {kTokenSlotConfig, static_cast<uint8_t>((b >> 3) & 7)},
      {kTokenChannel2Option, static_cast<uint8_t>(b >> 6)},
      {kTokenChannel4Option, swapped},
  };
  json out = json::array();
  for (const auto &[token, value] : decoded) {
    json row = json::object();
    row["token"] = token;
    row["from_inputs"] = value;
    // Stays null when no PEI write touched the token. The loop below has no break, so with several
    // such writes the last in the log is reported; writes from another phase do not count.
    row["written"] = nullptr;
    for (const auto &w : tokens.Writes())
      if (w.token == token && w.phase == "pei") row["written"] = w.value;
    out.push_back(std::move(row));
  }
  return out;
}

json Callbacks(const PeiCore &pei) {
  json out = json::array();
  for (const auto &run : pei.NotifyRuns()) {
    // emplace_back returns a reference into the array that is good only until the next element is
    // added, so each pass takes a fresh one.
    json &row = out.emplace_back(json::object());
    row["callback"] = PeiCallbackName(run.notify, run.guid);
    row["ppi"] = GuidName(run.guid);
    row["start_ns"] = run.start_ns;
    row["took_ns"] = run.end_ns - run.start_ns;
    row["status"] = StatusName(run.status);
  }
  return out;
}

json BmcExchanges(const BoardConfig::Bmc &settings, const BmcI2cPlatform &p) {
  json out = json::object();
  // Holds either the string "never" or a number; the text report tells the two apart by the JSON
  // type.
  out["ready_after_requests"] = settings.never_ready ? json("never") : json(settings.ready_after);
  out["ready_after_ms"] = settings.ready_after_ms;
  out["not_ready_answer"] =
      settings.empty_while_not_ready ? "empty (EFI_SUCCESS, size 0)" : "EFI_NOT_READY, size 0";
  out["response_size"] =
      settings.size_counts_completion_code ? "completion code and data" : "data only";
  out["requests_received"] = p.bmc.Received();
  json &exchanges = out["exchanges"] = json::array();
  for (const auto &x : p.ipmi.Exchanges()) {
    json &row = exchanges.emplace_back(json::object());
    row["number"] = x.number;
    row["start_ns"] = x.start_ns;
    row["took_ns"] = x.end_ns - x.start_ns;
    row["netfn"] = HexText(x.netfn, 2);
    row["lun"] = x.lun;
    row["command"] = HexText(x.command, 2);
    row["netfn_name"] = IpmiNetFnName(x.netfn);
    row["command_name"] = IpmiCommandName(x.netfn, x.command);
    row["request"] = Bytes(x.request);
    row["capacity"] = x.capacity;
    row["status"] = StatusName(x.status);
    row["response"] = Bytes(x.response);
    row["size"] = x.size;
    row["note"] = x.note;
  }
  json &devices = out["private_bus_devices"] = json::array();
  // These are 8-bit addresses on private bus 0. Only the first pair spells out its type; the
  // second braces are converted to it.
  for (const auto &[address, device] :
       {std::pair<uint8_t, const RegisterFileDevice *>{0x60, &p.device_60}, {0x80, &p.device_80}}) {
    json &row = devices.emplace_back(json::object());
    row["bus"] = 0;
    row["device"] = HexText(address, 2);
    json &writes = row["writes"] = json::array();
    for (const auto &w : device->Writes()) {
      json &write = writes.emplace_back(json::object());
      write["register"] = HexText(w.reg, 2);
      write["value"] = HexText(w.value, 2);
    }
  }
  return out;
}

json BusOperations(const BmcI2cPlatform &p) {
  json out = json::array();
  for (const auto &op : p.byte_access.Operations()) {
    json &row = out.emplace_back(json::object());
    row["ns"] = op.ns;
    row["operation"] = op.write ? "write" : "read";
    row["bus"] = op.bus;
    row["device"] = HexText(op.device, 2);
    row["register"] = HexText(op.reg, 2);
    row["value"] = HexText(op.value, 2);
    row["status"] = StatusName(op.status);
    row["note"] = op.note;
  }
  return out;
}

// The device here is a 7-bit address, unlike the 8-bit private bus addresses above: 0x30 in this
// form corresponds to 0x60 in that one.
json SmbusExecutions(const BmcI2cPlatform &p) {
  json out = json::array();
  for (const auto &e : p.smbus.Executions()) {
    json &row = out.emplace_back(json::object());
    row["ns"] = e.ns;
    row["device"] = HexText(e.address, 2);
    row["command"] = HexText(e.command, 2);
    row["operation"] = static_cast<unsigned>(e.operation);
    row["pec"] = e.pec;
    row["length"] = e.length;
    row["data"] = Bytes(e.data);
  }
  return out;
}

// The fields of a row depend on the operation: FillSettings has just the time and the name, other
// calls add bus, switch, channel and token, and ProgramChannel adds block, count and the token's
// value on top. Readers have to look at "call" before they expect the rest.
json ChannelCalls(const BmcI2cPlatform &p) {
  json out = json::array();
  for (const auto &c : p.channels.Calls()) {
    json &row = out.emplace_back(json::object());
    row["ns"] = c.ns;
    row["call"] = c.operation;
    if (c.operation != "FillSettings") {
      row["bus"] = HexText(c.bus, 2);
      row["switch"] = HexText(c.switch_address, 2);
      row["channel"] = HexText(c.channel_mask, 2);
      row["token"] = c.token;
    }
    if (c.operation == "ProgramChannel") {
      row["block"] = c.block;
      row["count"] = c.count;
      row["token_value"] = c.token_value;
      row["token_written_before"] = c.token_written;
    }
  }
  return out;
}

}  // namespace

std::string PeiCallbackName(EFI_PEIM_NOTIFY_ENTRY_POINT notify, const EFI_GUID &guid) {
  static const std::pair<EFI_PEIM_NOTIFY_ENTRY_POINT, const char *> known[] = {
      {&DeviceProgrammingCallback, "DeviceProgrammingCallback"},
      {&BoardConfigReadoutCallback, "BoardConfigReadoutCallback"},
      {&ChannelProgrammingCallback, "ChannelProgrammingCallback"},
  };
  ModuleRunner *images = ActiveModuleRunner();
  std::string in_image = images ? images->FunctionAt(reinterpret_cast<uintptr_t>(notify)) : "";
  // In an image the callback's address is not that of the host function of the same name, so the
  // name from the image's map is compared; without images the pointers are compared directly.
  for (const auto &[function, name] : known)
    if (images ? in_image == name : notify == function) return name;
  return "callback for " + GuidName(guid);
}

// Builds the object that BmcI2cText reads back by key, so a renamed key has to change in both. The
// input bytes and the channel switch are read as they stand when the report is made; callbacks,
// exchanges and operations come from logs kept during the boot.
json BmcI2cReport(const BmcI2cPlatform &platform, const BoardConfig::Bmc &settings,
                  const TokenStore &tokens, const PeiCore &pei) {
  const BmcI2cPlatform *p = &platform;
  json out = json::object();
  out["board_inputs"]["a"] = HexText(p->input_a.Value(), 2);
  out["board_inputs"]["b"] = HexText(p->input_b.Value(), 2);
  out["tokens"] = Decoded(p->input_a.Value(), p->input_b.Value(), tokens);
  out["callbacks"] = Callbacks(pei);
  out["bmc"] = BmcExchanges(settings, *p);
  out["bus_operations"] = BusOperations(*p);
  out["channel_switch"] = HexText(p->channel_switch.Control(), 2);
  out["smbus"] = SmbusExecutions(*p);
  out["channel_services"] = ChannelCalls(*p);
  json &timeline = out["timeline"] = json::array();
  for (const auto &e : p->log.Entries()) {
    json &row = timeline.emplace_back(json::object());
    row["ns"] = e.ns;
    row["service"] = e.source;
    row["text"] = e.text;
  }
  return out;
}

}  // namespace sim
