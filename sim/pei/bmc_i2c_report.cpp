// The BMC, bus and channel-service part of a boot's report: the board input bytes and the
// tokens they decode to, every IPMI exchange, the bus operations, the channel service calls and
// the virtual time each board-detection callback took.
#include <fmt/format.h>

#include <string>
#include <vector>

#include "board_detect_pei.h"
#include "board_tokens.h"
#include "sim/boot/boot.h"
#include "sim/machine/guid_names.h"
#include "sim/machine/module_calls.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/report/ipmi_names.h"

namespace sim {

namespace {

using nlohmann::json;

// Pads to two digits; a value above 0xFF simply takes more.
std::string Hex2(uint64_t v) {
  return fmt::format("0x{:02X}", v);
}

// Bytes 0x01 and 0xAB give "01 AB"; no bytes give an empty string.
std::string Bytes(const std::vector<uint8_t> &bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

// The tokens the board inputs stand for, in the order the readout writes them.
json Decoded(uint8_t a, uint8_t b, const TokenStore &tokens) {
  // Reverses the low four bits of a: 0x2D has 1101 there, which becomes 1011, so 0x0B.
  uint8_t reversed =
      static_cast<uint8_t>(((a & 1) << 3) | ((a & 2) << 1) | ((a & 4) >> 1) | ((a & 8) >> 3));
  // Bit 5 of a goes to bit 0 and bit 4 to bit 1: 0x2D gives 1, 0x10 gives 2.
  uint8_t swapped = static_cast<uint8_t>(((a >> 5) & 1) | ((a >> 3) & 2));
  // From b = 0x9D (10 011 101) the riser value is 5, the slot value 3 and the channel 2 option 2.
  const std::vector<std::pair<uint32_t, uint8_t>> decoded = {
      {kTokenBoardConfig, reversed},
      {kTokenRiserConfig, static_cast<uint8_t>(b & 7)},
      {kTokenSlotConfig, static_cast<uint8_t>((b >> 3) & 7)},
      {kTokenChannel2Option, static_cast<uint8_t>(b >> 6)},
      {kTokenChannel4Option, swapped},
  };
  json out = json::array();
  for (const auto &[token, value] : decoded) {
    // Sets the value worked out here beside the one the firmware wrote in PEI, so that a
    // difference shows. "written" stays null without a PEI write, and with several the last one
    // counts.
    json row = {{"token", token}, {"from_inputs", value}, {"written", nullptr}};
    for (const auto &w : tokens.Writes())
      if (w.token == token && w.phase == "pei") row["written"] = w.value;
    out.push_back(row);
  }
  return out;
}

// The module's callbacks by name: the host build's functions, or what the image's map calls the
// function at that address.
std::string CallbackName(EFI_PEIM_NOTIFY_ENTRY_POINT notify, const EFI_GUID &guid) {
  static const std::pair<EFI_PEIM_NOTIFY_ENTRY_POINT, const char *> known[] = {
      {&DeviceProgrammingCallback, "DeviceProgrammingCallback"},
      {&BoardConfigReadoutCallback, "BoardConfigReadoutCallback"},
      {&ChannelProgrammingCallback, "ChannelProgrammingCallback"},
  };
  // With a module runner active, the callback's address belongs to the image and is looked up in
  // its map, then compared by name. Otherwise the host build's function pointers are compared
  // directly.
  ModuleRunner *images = ActiveModuleRunner();
  std::string in_image = images ? images->FunctionAt(reinterpret_cast<uintptr_t>(notify)) : "";
  for (const auto &[function, name] : known)
    if (images ? in_image == name : notify == function) return name;
  // A callback that is not in the list is still reported, under the GUID that triggered it.
  return "callback for " + GuidName(guid);
}

// One row per run, so a callback notified twice appears twice, each with its own duration.
json Callbacks(const PeiCore &pei) {
  json out = json::array();
  for (const auto &run : pei.NotifyRuns())
    out.push_back({{"callback", CallbackName(run.notify, run.guid)},
                   {"ppi", GuidName(run.guid)},
                   {"start_ns", run.start_ns},
                   {"took_ns", run.end_ns - run.start_ns},
                   {"status", StatusName(run.status)}});
  return out;
}

json BmcExchanges(const BoardConfig::Bmc &settings, const BmcI2cPlatform &p) {
  // The JSON type varies: the string "never", or the configured number of requests.
  json readiness = settings.never_ready ? json("never") : json(settings.ready_after);
  json out = {{"ready_after_requests", readiness},
              {"not_ready_answer", settings.empty_while_not_ready ? "empty (EFI_SUCCESS, size 0)"
                                                                  : "EFI_NOT_READY, size 0"},
              {"response_size",
               settings.size_counts_completion_code ? "completion code and data" : "data only"},
              {"requests_received", p.bmc.Received()}};
  // Starts as an explicit array so that a boot without exchanges reports [] and not null; the
  // other lists here do the same.
  json exchanges = json::array();
  for (const auto &x : p.ipmi.Exchanges())
    exchanges.push_back({{"number", x.number},
                         {"start_ns", x.start_ns},
                         {"took_ns", x.end_ns - x.start_ns},
                         {"netfn", Hex2(x.netfn)},
                         {"lun", x.lun},
                         {"command", Hex2(x.command)},
                         {"netfn_name", IpmiNetFnName(x.netfn)},
                         {"command_name", IpmiCommandName(x.netfn, x.command)},
                         {"request", Bytes(x.request)},
                         {"capacity", x.capacity},
                         {"status", StatusName(x.status)},
                         {"response", Bytes(x.response)},
                         {"size", x.size},
                         {"note", x.note}});
  out["exchanges"] = exchanges;
  json devices = json::array();
  // These are 8-bit addresses as the BMC uses them, while the bus operations below report 7-bit
  // ones. Both devices sit on private bus 0, hence the fixed bus number in each row.
  for (const auto &[address, device] :
       {std::pair<uint8_t, const RegisterFileDevice *>{0x60, &p.device_60}, {0x80, &p.device_80}}) {
    json writes = json::array();
    for (const auto &w : device->Writes())
      writes.push_back({{"register", Hex2(w.reg)}, {"value", Hex2(w.value)}});
    devices.push_back({{"bus", 0}, {"device", Hex2(address)}, {"writes", writes}});
  }
  out["private_bus_devices"] = devices;
  return out;
}

// Failed accesses are listed too, with their status and note; a failed read shows value 0x00
// because no byte was recorded. A read refused for a null pointer is missing, since ByteAccess
// returns before recording it.
json BusOperations(const BmcI2cPlatform &p) {
  json out = json::array();
  for (const auto &op : p.byte_access.Operations())
    out.push_back({{"ns", op.ns},
                   {"operation", op.write ? "write" : "read"},
                   {"bus", op.bus},
                   {"device", Hex2(op.device)},
                   {"register", Hex2(op.reg)},
                   {"value", Hex2(op.value)},
                   {"status", StatusName(op.status)},
                   {"note", op.note}});
  return out;
}

// The cast of the operation makes it a plain number in the JSON.
json SmbusExecutions(const BmcI2cPlatform &p) {
  json out = json::array();
  for (const auto &e : p.smbus.Executions())
    out.push_back({{"ns", e.ns},
                   {"device", Hex2(e.address)},
                   {"command", Hex2(e.command)},
                   {"operation", static_cast<unsigned>(e.operation)},
                   {"pec", e.pec},
                   {"length", e.length},
                   {"data", Bytes(e.data)}});
  return out;
}

json ChannelCalls(const BmcI2cPlatform &p) {
  json out = json::array();
  for (const auto &c : p.channels.Calls()) {
    json row = {{"ns", c.ns}, {"call", c.operation}};
    // FillSettings is given only three block pointers, so its row has no bus, switch, channel or
    // token.
    if (c.operation != "FillSettings") {
      row["bus"] = Hex2(c.bus);
      row["switch"] = Hex2(c.switch_address);
      row["channel"] = Hex2(c.channel_mask);
      row["token"] = c.token;
    }
    if (c.operation == "ProgramChannel") {
      row["block"] = c.block;
      row["count"] = c.count;
      row["token_value"] = c.token_value;
      // Tells a token value of 0 that was written from one that is 0 because nothing had been
      // written when the channel was programmed.
      row["token_written_before"] = c.token_written;
    }
    out.push_back(row);
  }
  return out;
}

}  // namespace

// Collects the results from the platform's logs and the boot, so it has to run while the platform
// still exists and boot.pei is set. Without a platform the report gets no "bmc_i2c" key at all.
void ReportBmcI2cPlatform(Boot &boot) {
  BmcI2cPlatform *p = BmcI2cPlatform::Find(boot.machine);
  if (!p) return;
  json &out = boot.report["bmc_i2c"];
  out["board_inputs"] = {{"a", Hex2(p->input_a.Value())}, {"b", Hex2(p->input_b.Value())}};
  out["tokens"] = Decoded(p->input_a.Value(), p->input_b.Value(), boot.tokens);
  out["callbacks"] = Callbacks(*boot.pei);
  out["bmc"] = BmcExchanges(boot.config.bmc, *p);
  out["bus_operations"] = BusOperations(*p);
  // The switch's control value at the time of the report, not a history of the selections.
  out["channel_switch"] = Hex2(p->channel_switch.Control());
  out["smbus"] = SmbusExecutions(*p);
  out["channel_services"] = ChannelCalls(*p);
  // Byte access, SMBus and channel services share this log, so their entries appear together in
  // the order they were added. A byte access is added when it ends but carries its start time.
  json timeline = json::array();
  for (const auto &e : p->log.Entries())
    timeline.push_back({{"ns", e.ns}, {"service", e.source}, {"text", e.text}});
  out["timeline"] = timeline;
}

}  // namespace sim
