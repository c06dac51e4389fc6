/*
 * Turns the state that devices leave after a boot into JSON sections, one for debug output and one
 * for S3. Both functions only collect and format. Device data is taken through accessors, while
 * the S3 private record is read straight from memory after a bounds check.
 */
#include "sim/report/debug_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sim/machine/firmware_memory.h"

namespace sim {

using nlohmann::json;

json DebugOutputReport(const Uart16550 *uart, const RedirectCapture *redirect,
                       const HdtDebugger *hdt, Machine &machine) {
  // Stays a JSON null until the first key is assigned, so a board without these devices yields
  // null rather than an empty object.
  json out;
  if (uart) {
    out["serial_console"] = uart->Console();
    out["serial_line_start_ns"] = uart->LineStartNs();
    out["serial_line_status_reads"] = uart->LineStatusReads();
  }
  if (redirect) {
    out["redirect_messages"] = redirect->Messages();
    if (redirect->InFrame()) out["redirect_unfinished_frame"] = true;
  }
  if (hdt) {
    json &traps = out["hdt"]["traps"] = json::array();
    for (const auto &t : hdt->Traps())
      traps.push_back(
          {{"address", fmt::format("0x{:X}", t.address)}, {"count", t.count}, {"text", t.text}});
    out["hdt"]["missed_traps"] = hdt->MissedTraps();
    out["hdt"]["message_heads"] = hdt->MessageHeads().size();
    out["hdt"]["armed"] = HdtDebugger::Armed(machine);
  }
  return out;
}

json S3Report(const Machine &machine, const std::optional<std::string> &table,
              uint64_t private_data, const SmmCommunication &smm) {
  json s3 = json::object();
  if (table) s3["table"] = *table;
  if (private_data != 0) {
    s3["private_data"] = fmt::format("0x{:X}", private_data);
    // Token 584 is the firmware's: its record is read only where firmware memory holds it.
    if (FirmwareHolds(machine, private_data, 2)) {
      // The address is used directly as a host pointer, so the check above must come first; it
      // covers exactly the two bytes read here.
      const auto *r = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(private_data));
      s3["boot_script_locked"] = r[0];
      s3["table_closed"] = r[1];
    } else {
      s3["private_data_outside_firmware_memory"] = true;
    }
  }
  s3["close_messages"] = json::array();
  for (const auto &m : smm.Messages()) {
    std::string hex;
    for (uint8_t b : m.bytes) hex += fmt::format("{:02X} ", b);
    // Drops the trailing space, so bytes 01 and AB read "01 AB"; an empty message must skip this,
    // as pop_back needs a character.
    if (!hex.empty()) hex.pop_back();
    s3["close_messages"].push_back(
        {{"size", m.comm_size}, {"bytes", hex}, {"problems", m.problems}});
  }
  return s3;
}

}  // namespace sim
