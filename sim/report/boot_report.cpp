/*
 * Assembles a boot's JSON report section by section. BootReport sets the short keys itself, lets
 * the Add functions write into the shared object, and takes whole sections from the other report
 * builders. Several keys are left out, rather than written empty, when the boot did not get that
 * far, so readers have to test for them. BootModels::detail switches off the costly sections.
 * nlohmann::json keeps object keys sorted, so the order of the calls does not set the order of the
 * output.
 */
#include "sim/report/boot_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string>

#include "board_tokens.h"
#include "sim/io/hex_text.h"
#include "sim/machine/guid_names.h"
#include "sim/report/bmc_i2c_report.h"
#include "sim/report/debug_report.h"
#include "sim/report/dxe_services_report.h"
#include "sim/report/hob_halt_report.h"
#include "sim/report/lan_ports.h"
#include "sim/report/mac_report.h"
#include "sim/report/mac_sources.h"
#include "sim/report/pcie_report.h"

namespace sim {

namespace {

using nlohmann::json;
using HookLookup = BootRecord::HookLookup;


json PhaseRows(const std::vector<BootRecord::Phase> &phases) {
  json out = json::array();
  for (const auto &p : phases) {
    json &row = out.emplace_back(json::object());
    row["name"] = p.name;
    row["start_ns"] = p.start_ns;
    // A phase without an end leaves the key out instead of writing null.
    if (p.end_ns) row["end_ns"] = *p.end_ns;
  }
  return out;
}

// One row per installed PPI or protocol: its name, who installed it and when.
template <typename Installed>
json InstalledRows(const std::vector<Installed> &installed) {
  json out = json::array();
  for (const auto &p : installed) {
    json &row = out.emplace_back(json::object());
    row["name"] = GuidName(p.guid);
    row["installer"] = p.installer;
    row["ns"] = p.ns;
  }
  return out;
}

// A consumer that looked the hook up but was cut off before its first answer leaves null.
json HookLookedUp(HookLookup lookup) {
  return lookup == HookLookup::kNotInstalled ? json("not installed") : json();
}

// The type of the result tells how far the consumer came: an object once it has answers, otherwise
// the string "not installed" or null.
json BoardHookPpi(const BootRecord::BoardHookPpi &hook) {
  if (!hook.answers) return HookLookedUp(hook.lookup);
  const auto &a = *hook.answers;
  const auto &o = a.entry3_output;
  // nlohmann::json turns a braced list of pairs that each start with a string into an object, not
  // an array.
  return {{"entry0", a.entry0},
          {"entry3",
           {{"status", HexText(a.entry3_status)},
            {"output", fmt::format("{:02X} {:02X} {:02X} {:02X}", o[0], o[1], o[2], o[3])},
            {"flag", a.entry3_flag}}},
          {"entry4", a.entry4}};
}

json BoardHookProtocol(const BootRecord::BoardHookProtocol &hook) {
  // Starts as null or as a string. Null turns into an object at the first slot assigned, but
  // indexing a string by key throws, so slots may be set only when the lookup did not end in "not
  // installed".
  json out = HookLookedUp(hook.lookup);
  if (hook.slot0) out["slot0"] = *hook.slot0;
  if (hook.slot1) out["slot1"] = *hook.slot1;
  if (hook.slot2) out["slot2"] = *hook.slot2;
  if (hook.slot5) out["slot5"] = *hook.slot5;
  return out;
}

// The PEI section: what exists of it depends on how far PEI came.
void AddPei(const BootRecord &record, const BootModels &m, json &report) {
  // Indexing by "pei" creates the section on first use, so a boot with nothing to record here has
  // no such key.
  if (record.pei_entry_status) report["pei"]["entry_status"] = HexText(*record.pei_entry_status);
  for (const auto &name : record.ppis_not_modelled) report["pei"]["not_modelled"].push_back(name);
  if (record.board_hook_ppi.lookup != HookLookup::kNotReached)
    report["pei"]["board_hook_ppi"] = BoardHookPpi(record.board_hook_ppi);
  if (m.detail && record.pei_completed && !m.pei.Ppis().empty())
    report["pei"]["ppis"] = InstalledRows(m.pei.Ppis());
}

void AddDxe(const BootRecord &record, const BootModels &m, json &report) {
  if (record.dxe_entry_status) report["dxe"]["entry_status"] = HexText(*record.dxe_entry_status);
  if (record.board_hook.lookup != HookLookup::kNotReached)
    report["dxe"]["board_hook"] = BoardHookProtocol(record.board_hook);
  if (m.detail && record.dxe_completed && !m.dxe.Protocols().empty())
    report["dxe"]["protocols"] = InstalledRows(m.dxe.Protocols());
  if (const auto &lists = record.macs) {
    report["macs"] = MacListsReport(lists->status, lists->fill, lists->first, lists->first_length,
                                    lists->second, lists->second_length);
    // AddMacSources extends the object assigned just above, so it has to come second.
    if (m.detail) AddMacSources(report["macs"], lists->accesses, m.pcie_fabric, m.config.pcie);
  }
}

void AddTokens(const BootRecord &record, const BootModels &m, json &report) {
  // JSON keys are strings and are sorted as text, so token 446 comes before token 5.
  for (const auto &[token, value] : record.tokens) report["tokens"][std::to_string(token)] = value;
  if (m.detail)
    for (const auto &w : m.tokens.Writes()) {
      json &row = report["token_writes"].emplace_back(json::object());
      row["ns"] = w.ns;
      row["token"] = w.token;
      row["value"] = w.value;
      row["bytes"] = w.bytes;
      row["phase"] = w.phase;
    }
  // Tokens the board file gave that a module wrote over: the board's value held only until then.
  for (const auto &[token, preset] : m.config.tokens)
    for (const auto &w : m.tokens.Writes())
      if (w.token == token) {
        report["token_presets_overwritten"].push_back(
            {{"token", token}, {"preset", preset}, {"written", w.value}, {"phase", w.phase}});
        // One row per preset is enough, and it shows the first write in the log. A write counts
        // even when its value equals the preset.
        break;
      }
}

json CmosReport(const CmosRam &cmos) {
  json out = {{"retry_counter_at_power_on", cmos.RetryCounterAtPowerOn()},
              {"retry_counter", cmos.RetryCounter()}};
  if (cmos.Accesses() > 0) out["accesses"] = cmos.Accesses();
  return out;
}

// Why the firmware reset the board, as far as the board can tell: the presence check of the
// onboard LAN controllers counts its retries in CMOS before each reset it asks for.
std::string ResetReason(const BootRecord &record, const BootModels &m) {
  const CmosRam &cmos = m.cmos;
  std::string phase = record.CurrentPhase();
  // Both signs are needed: the current phase is a connect-notify one, and the retry counter has
  // moved since power-on, as from 0 to 1. With only one of them the text at the end names just the
  // phase.
  if (phase.find("connect-notify") != std::string::npos &&
      cmos.RetryCounter() != cmos.RetryCounterAtPowerOn()) {
    // The PCIe configuration and the tokens tell which controller the check misses; when they
    // yield none, the text falls back to "a LAN port".
    auto miss = PresenceCheckMiss(m.config.pcie, m.tokens);
    return fmt::format(
        "the NIC presence check found the onboard LAN controller of {} missing and reset to look "
        "again (retry counter {} -> {})",
        miss ? miss->Text() : "a LAN port", cmos.RetryCounterAtPowerOn(), cmos.RetryCounter());
  }
  return fmt::format("asked for by the firmware in \"{}\"", phase);
}

json ResetReport(const ResetControl::Reset &reset, const BootRecord &record, const BootModels &m) {
  return {{"port", fmt::format("0x{:X}", ResetControl::kPort)},
          {"value", reset.value},
          {"ns", reset.ns},
          {"phase", record.CurrentPhase()},
          {"reason", ResetReason(record, m)}};
}

}  // namespace

// Copies the record's findings and warnings as they stand, so both have to be complete before this
// call.
json BootReport(const BootRecord &record, const BootModels &m) {
  json report = json::object();
  report["index"] = record.index;
  if (!record.phases.empty()) report["phases"] = PhaseRows(record.phases);
  AddPei(record, m, report);
  AddDxe(record, m, report);
  report["end"] = {{"kind", KindName(record.end.kind)}, {"detail", record.end.detail}};
  // With no findings the key does not exist, while warnings below is an array even when empty.
  for (const auto &f : record.findings)
    report["findings"].push_back(
        {{"kind", f.kind}, {"where", f.where}, {"detail", f.detail}, {"phase", f.phase}});
  report["virtual_time_ns"] = record.virtual_time_ns;
  json &warnings = report["warnings"] = json::array();
  for (const auto &w : record.warnings)
    warnings.push_back({{"kind", w.kind}, {"detail", w.detail}});
  AddTokens(record, m, report);
  // Both sections depend on the boot having offered these services, not on detail.
  if (record.outside_dxe_services_offered) {
    report["setup_control"] = SetupControlReport(m.config.services.setup_control, m.setup_control);
    report["smbios"] = SmbiosTableReport(m.config.services.smbios, m.smbios);
  }
  report["debug"] = DebugOutputReport(m.uart, m.redirect, m.hdt, m.machine);
  // The token is read while the report is made, so S3Report gets the value the boot left behind.
  report["s3"] = S3Report(m.machine, record.s3_table, m.tokens.Get(kTokenS3PrivateData), m.smm);
  report["hardware_accesses"] = {{"io", m.machine.io_accesses}, {"mmio", m.machine.mmio_accesses}};
  if (m.detail) {
    report["pcie"] = PcieFabricReport(m.pcie_fabric, m.config.pcie, m.pcie_registers);
    // The pointer is null on a board without this platform, and it is dereferenced here.
    if (m.bmc_i2c) report["bmc_i2c"] = BmcI2cReport(*m.bmc_i2c, m.config.bmc, m.tokens, m.pei);
  }
  report["hob_list"] = HobListReport(m.config.hobs);
  report["heap_buffer_list"] = HeapBufferListReport(m.dxe, m.machine);
  report["post_codes"] = PostCodesReport(m.post_codes);
  report["halts"] = HaltsReport(m.post_codes);
  report["cmos"] = CmosReport(m.cmos);
  // The key exists only when a reset write was recorded, so its presence tells that the firmware
  // asked for a reset.
  if (const auto &reset = m.reset.ResetWrite()) report["reset"] = ResetReport(*reset, record, m);
  return report;
}

}  // namespace sim
