#include "sim/report/boot_warnings.h"

#include <fmt/format.h>

#include <string>

#include "sim/report/bmc_i2c_report.h"
#include "sim/report/lan_ports.h"
#include "sim/report/mac_report.h"

namespace sim {

namespace {

using Warnings = std::vector<BootRecord::Warning>;

// The registers the board's two BMC devices need, as the board-detection module programs them
// through the BMC: the same five values on each.
struct Register {
  uint8_t device;  // 8-bit address on private bus 0
  uint8_t reg;
  uint8_t value;
};
constexpr Register kBoardRegisters[] = {
    {0x60, 0x74, 0x8D}, {0x60, 0x68, 0x5C}, {0x60, 0x6D, 0x80}, {0x60, 0x6B, 0x4A},
    {0x60, 0x40, 0x97}, {0x80, 0x74, 0x8D}, {0x80, 0x68, 0x5C}, {0x80, 0x6B, 0x4A},
    {0x80, 0x6D, 0x80}, {0x80, 0x40, 0x97},
};

void EntryErrors(const BootRecord &record, Warnings &out) {
  for (const auto &[status, module] : {std::pair{record.pei_entry_status, "BoardDetectPei"},
                                       std::pair{record.dxe_entry_status, "BoardPolicyDxe"}})
    if (status && EFI_ERROR(*status))
      out.push_back(
          {"entry-error", fmt::format("{} entry returned {}", module, StatusText(*status))});
}

void CallbackErrors(const PeiCore &pei, Warnings &out) {
  for (const auto &run : pei.NotifyRuns())
    if (EFI_ERROR(run.status))
      out.push_back(
          {"callback-error", fmt::format("{} returned {}", PeiCallbackName(run.notify, run.guid),
                                         StatusText(run.status))});
}

// Each device's registers that no write reached with the value the board needs, once the module
// has talked to the BMC at all (a board without the IPMI transport leaves them unwritten by
// design).
void UnwrittenRegisters(const BmcI2cPlatform &platform, Warnings &out) {
  if (platform.bmc.Received() == 0) return;
  for (const auto &[address, device] :
       {std::pair<uint8_t, const RegisterFileDevice *>{0x60, &platform.device_60},
        {0x80, &platform.device_80}}) {
    std::string missing;
    unsigned count = 0;
    for (const Register &r : kBoardRegisters) {
      if (r.device != address) continue;
      bool written = false;
      for (const auto &w : device->Writes())
        written = written || (w.reg == r.reg && w.value == r.value);
      if (written) continue;
      missing += fmt::format("{}0x{:02X}", missing.empty() ? "" : ", ", r.reg);
      ++count;
    }
    if (count)
      out.push_back({"registers-unwritten",
                     fmt::format("private bus 0 device 0x{:02X}: register{} {} not written",
                                 address, count == 1 ? "" : "s", missing)});
  }
}

// MACs no controller can carry: all ones (read from nothing) or all zeros (no address came
// back, as from a VPD read that never completes).
void UnusableMacs(const BootRecord &record, Warnings &out) {
  if (!record.macs) return;
  for (const auto &e : MacListEntries(*record.macs)) {
    if (!e.all_ones && !e.all_zeros) continue;
    std::string where = e.lan_port ? fmt::format("LAN port {}", *e.lan_port)
                                   : fmt::format("{} list entry {}", e.list, e.entry);
    if (e.all_ones)
      out.push_back(
          {"mac-all-ones", fmt::format("{} reported {}: read from nothing", where, e.mac)});
    else
      out.push_back(
          {"mac-all-zeros", fmt::format("{} reported {}: no address came back", where, e.mac)});
  }
}

// Bytes the board-hook call wrote past the end of a list it was handed: a consumer with lists
// of that length has memory of its own overwritten.
void ListOverruns(const BootRecord &record, Warnings &out) {
  if (!record.macs) return;
  const auto &m = *record.macs;
  for (const auto &[name, list, length] : {std::tuple{"first", &m.first, m.first_length},
                                           std::tuple{"second", &m.second, m.second_length}}) {
    size_t past = 0;
    for (size_t i = length; i < list->size(); ++i) past += (*list)[i] != m.fill;
    if (past)
      out.push_back(
          {"mac-list-overrun",
           fmt::format("the {} list is {} bytes long; the call wrote {} byte{} past its end", name,
                       length, past, past == 1 ? "" : "s")});
  }
}

// The presence check of the onboard LAN controllers used up its resets (the retry counter stood
// at 3 or more and was cleared) on a board where a controller it looks for is missing: the boot
// goes on without it.
void PresenceGaveUp(const BootRecord &record, const BootModels &models, Warnings &out) {
  const CmosRam &cmos = models.cmos;
  if (record.end.kind == BootEnd::kReset || cmos.RetryCounterAtPowerOn() < 3 ||
      cmos.RetryCounter() != 0)
    return;
  if (auto miss = PresenceCheckMiss(models.config.pcie, models.tokens))
    out.push_back({"presence-gave-up",
                   fmt::format("the presence check gave up on {} after its retry counter reached "
                               "{}: the boot goes on without that controller",
                               miss->Text(), cmos.RetryCounterAtPowerOn())});
}

void SilentBmc(const BmcI2cPlatform &platform, Warnings &out) {
  unsigned received = platform.bmc.Received();
  if (received > 0 && platform.bmc.Answered() == 0)
    out.push_back(
        {"peer-silent", fmt::format("the BMC answered none of the {} request{} it received",
                                    received, received == 1 ? "" : "s")});
}

void FiredFaults(const BootRecord &record, Warnings &out) {
  for (const auto &f : record.faults_fired) {
    std::string what = f.null_interface      ? "found no interface (injected)"
                       : EFI_ERROR(f.status) ? "failed with " + StatusText(f.status) + " (injected)"
                                             : "returned " + StatusText(f.status) + " (injected)";
    out.push_back({"fault-injected", fmt::format("{} call {} {}", f.service, f.call, what)});
  }
}

constexpr WarningKind kWarningKinds[] = {
    {"entry-error", "a module's entry returned an error status"},
    {"callback-error", "a board-detection callback returned an error status"},
    {"registers-unwritten",
     "registers of the BMC's devices that the board needs were left without their values"},
    {"peer-silent", "the BMC answered none of the requests it received"},
    {"mac-all-ones", "a MAC address read as ff:ff:ff:ff:ff:ff: read from nothing"},
    {"mac-all-zeros", "a MAC address read as 00:00:00:00:00:00: no address came back"},
    {"mac-list-overrun", "the board-hook call wrote past the end of a list it was handed"},
    {"presence-gave-up",
     "the presence check used up its resets on a missing onboard LAN controller (the port named) "
     "and the boot went on without it"},
    {"fault-injected", "an injected fault fired (the service, the call, what it returned)"},
};

}  // namespace

std::span<const WarningKind> WarningKinds() {
  return kWarningKinds;
}

Warnings BootWarnings(const BootRecord &record, const BootModels &models) {
  Warnings out;
  EntryErrors(record, out);
  CallbackErrors(models.pei, out);
  if (models.bmc_i2c) {
    UnwrittenRegisters(*models.bmc_i2c, out);
    SilentBmc(*models.bmc_i2c, out);
  }
  UnusableMacs(record, out);
  ListOverruns(record, out);
  PresenceGaveUp(record, models, out);
  FiredFaults(record, out);
  return out;
}

}  // namespace sim
