// The boot flow of the virtual board: power on, PEI (the module's entry, then the platform PPIs
// in the board's order), the tokens carried into DXE, DXE (the driver's entry, PCI enumeration,
// connect-notify, the consumers of the board-hook protocol, ready-to-lock, ready-to-boot).
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <vector>

#include "board_detect_pei.h"
#include "board_guids.h"
#include "board_hook_ppi.h"
#include "policy/board_hook.h"
#include "policy/driver_entry.h"
#include "sim/boot/boot.h"
#include "sim/boot/debug_board.h"
#include "sim/boot/hob_halt_models.h"
#include "sim/devices/cmos_ram.h"
#include "sim/devices/nic_models.h"
#include "sim/devices/reset_control.h"
#include "sim/dxe/setup_control_service.h"
#include "sim/dxe/smbios_table_service.h"
#include "sim/machine/guid_names.h"
#include "sim/machine/module_calls.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/platform_ppis.h"
#include "sim/report/dxe_services_report.h"
#include "sim/report/mac_report.h"
#include "sim/report/mac_sources.h"
#include "sim/report/pcie_report.h"
#include "sim/report/run_summary.h"

extern "C" {
extern char __start_bpdxe_globals[] __attribute__((weak));
extern char __stop_bpdxe_globals[] __attribute__((weak));
}

namespace sim {

namespace {

using nlohmann::json;

// The driver's globals as the image holds them, taken before main() runs any firmware code.
std::vector<char> SnapshotDriverGlobals() {
  if (!__start_bpdxe_globals || !__stop_bpdxe_globals) return {};
  return std::vector<char>(__start_bpdxe_globals, __stop_bpdxe_globals);
}
const std::vector<char> g_driver_image = SnapshotDriverGlobals();

nlohmann::json Hex(uint64_t v) {
  return fmt::format("0x{:X}", v);
}

// One row per installed PPI or protocol under report[section][key]: its name, who installed it
// and when. With nothing installed the report is left as it is.
template <typename Installed>
void AddInstalledRows(json &report, const char *section, const char *key,
                      const std::vector<Installed> &installed) {
  for (const auto &p : installed) {
    json &row = report[section][key].emplace_back(json::object());
    row["name"] = GuidName(p.guid);
    row["installer"] = p.installer;
    row["ns"] = p.ns;
  }
}

}  // namespace

void RestoreDriverGlobals() {
  if (!g_driver_image.empty())
    std::memcpy(__start_bpdxe_globals, g_driver_image.data(), g_driver_image.size());
}

Boot::Boot(const BoardConfig &config_in, PersistentState &persistent_in, unsigned index_in,
           const RunOptions &options_in)
    : config(config_in),
      persistent(persistent_in),
      index(index_in),
      options(options_in),
      faults(config_in.faults) {
  machine.GetTrace().Keep(options.trace ? options.trace_categories : 0);
  machine.MakeCurrent();
  machine.UseFaults(faults);
  machine.SetBudget({.max_ns = config.bounds.max_ns,
                     .max_steps = config.bounds.max_steps,
                     .max_instructions = config.bounds.max_instructions,
                     .deadline = options.deadline,
                     .wall_seconds = config.bounds.wall_seconds});
  machine.SetPState(config.cpu.pstate, config.cpu.fid, config.cpu.did);
  for (const auto &[msr, value] : config.cpu.msrs) machine.PresetMsr(msr, value);
  for (const auto &[token, value] : config.tokens) tokens.Preset(token, value);
  context_ = std::make_unique<FirmwareContext>(machine.Memory());
  pei = std::make_unique<PeiCore>(machine, faults);
  dxe = std::make_unique<DxeCore>(machine, faults);
  PowerOn();
  if (options.images) {
    images_ = options.images(*this);
    machine.module_runner = images_.get();
  }
}

std::string Boot::CurrentPhase() const {
  if (!report.contains("phases") || report["phases"].empty()) return "";
  return report["phases"].back()["name"].get<std::string>();
}

Boot::~Boot() = default;

void Boot::Activate() {
  machine.MakeCurrent();
  tokens.Activate(&machine, "board");
  // The cores make themselves active when built; make sure this boot's are.
  pei->MakeActive();
  dxe->MakeActive();
}

BootEnd Boot::RunFirmware(const std::function<void()> &body) {
  Activate();
  return context_->Run(body);
}

// Devices and platform state that exist from power-on.
void Boot::PowerOn() {
  Add<CmosRam>(*this);
  Add<ResetControl>(*this);
  BuildBmcI2cPlatform(*this);
  if (config.setup.present) {
    Variable setup{u"Setup", gSetupVariableGuid, 7, std::vector<uint8_t>(config.setup.size, 0)};
    if (config.setup.size > 4062) setup.data[4062] = config.setup.option_byte;
    pei->variables.push_back(std::move(setup));
  }
  pcie_fabric = &Add<PcieFabric>();
  pcie_fabric->Attach(machine);
  pcie_fabric->Build(config.pcie);
  PlaceNics(*pcie_fabric, machine, config.pcie);
  AttachHobAndHaltModels(*this);
  AttachDebugDevices(*this);
}

void Boot::Phase(std::string name, const std::function<void()> &body) {
  size_t span = machine.GetTrace().Open(machine.NowNs(), TraceCategory::kPhase, name);
  auto &phases = report["phases"];
  json &phase = phases.emplace_back(json::object());
  phase["name"] = std::move(name);
  phase["start_ns"] = machine.NowNs();
  size_t at = phases.size() - 1;
  body();
  phases[at]["end_ns"] = machine.NowNs();
  machine.GetTrace().Close(span, machine.NowNs());
}

void Boot::RunPei() {
  tokens.Activate(&machine, "pei");
  pei->InstallPlatformPpi(gPcdPpiGuid, tokens.Ppi(), "platform");
  Phase("pei: BoardDetectPei entry", [&] {
    report["pei"]["entry_status"] = Hex(
        CallModuleEntry(FirmwareModule::kBoardDetectPei, &BoardDetectPeiEntry, EFI_HANDLE{nullptr},
                        const_cast<const EFI_PEI_SERVICES **>(pei->Services())));
  });
  for (const auto &name : config.pei_ppi_order) {
    Phase("pei: platform installs " + name, [&] {
      void *ppi = MakePlatformPpi(name, *this);
      if (!ppi) {
        report["pei"]["not_modelled"].push_back(name);
        return;
      }
      pei->InstallPlatformPpi(*GuidByName(name), ppi, "platform");
    });
  }
  // Another PEI module consults the board-hook PPI.
  Phase("pei: board-hook PPI consumer", [&] {
    auto *hook = static_cast<BOARD_HOOK_PPI *>(pei->Locate(gBoardHookPpiGuid));
    auto &out = report["pei"]["board_hook_ppi"];
    if (!hook) {
      out = "not installed";
      return;
    }
    // The output areas are on the firmware stack, in firmware memory, where a module can reach
    // them.
    UINT8 area[4] = {0, 0, 0, 0};
    UINT8 flag = 0;
    EFI_STATUS s =
        CallModuleAs("board-hook PPI entry 3", hook->GetFixedConfig, static_cast<VOID *>(nullptr),
                     static_cast<VOID *>(nullptr), area, &flag);
    BOOLEAN entry0 = CallModuleAs("board-hook PPI entry 0", hook->FixedFalse);
    BOOLEAN entry4 = CallModuleAs("board-hook PPI entry 4", hook->FixedTrue);
    out = {{"entry0", entry0},
           {"entry3",
            {{"status", Hex(s)},
             {"output",
              fmt::format("{:02X} {:02X} {:02X} {:02X}", area[0], area[1], area[2], area[3])},
             {"flag", flag}}},
           {"entry4", entry4}};
  });
  if (options.detail) AddInstalledRows(report, "pei", "ppis", pei->Ppis());
}

void Boot::InstallOutsideDxeServices() {
  outside_dxe_services_offered = true;
  if (config.services.setup_control) {
    setup_control = &Add<SetupControlService>(machine);
    dxe->InstallProtocol(gSetupControlProtocolGuid, setup_control->Interface(), "platform");
  }
  if (config.services.smbios) {
    smbios = &Add<SmbiosTableService>(machine);
    dxe->InstallProtocol(gSmbiosTableProtocolGuid, smbios->Interface(), "platform");
  }
}

void Boot::RunDxe() {
  tokens.Activate(&machine, "dxe");
  dxe->InstallProtocol(gPcdProtocolGuid, tokens.Protocol(), "platform");
  InstallOutsideDxeServices();
  InstallSmmCommunication(*this);
  if (config.connect_notify.before_driver)
    Phase("dxe: connect-notify installed before the driver",
          [&] { dxe->InstallProtocol(gConnectNotifyProtocolGuid, nullptr, "platform"); });
  Phase("dxe: BoardPolicyDxe entry", [&] {
    report["dxe"]["entry_status"] =
        Hex(CallModuleEntry(FirmwareModule::kBoardPolicyDxe, &BoardPolicyDxeEntry,
                            dxe->ImageHandle(), dxe->SystemTable()));
  });
  Phase("dxe: S3 save operations of another module", [&] { BuildS3SaveTable(*this); });
  Phase("dxe: PCI enumeration", [&] {});
  for (unsigned i = 0; i < config.connect_notify.after_driver; ++i)
    Phase("dxe: connect-notify installed",
          [&] { dxe->InstallProtocol(gConnectNotifyProtocolGuid, nullptr, "platform"); });
  Phase("dxe: board-hook protocol consumers", [&] {
    auto *hook = static_cast<BOARD_HOOK_PROTOCOL *>(dxe->FindProtocol(gBoardHookProtocolGuid));
    auto &out = report["dxe"]["board_hook"];
    if (!hook) {
      out = "not installed";
      return;
    }
    out["slot0"] = CallModuleAs("board-hook protocol slot 0", hook->FixedFalse);
    out["slot1"] = CallModuleAs("board-hook protocol slot 1", hook->FixedZero);
    out["slot2"] = CallModuleAs("board-hook protocol slot 2", hook->FixedFalseAgain);
    out["slot5"] = CallModuleAs("board-hook protocol slot 5", hook->FixedTrue);
    // Slot 4 with both lists filled with the board's byte, so the report shows exactly which
    // bytes the call wrote. Each list sits in room for the most the call can write, so a short
    // list shows what was written past its end instead of overrunning host memory. The lists are
    // on the firmware stack, in firmware memory, where the real images reach them too.
    const auto &lists = config.mac_lists;
    constexpr size_t kMostListBytes = 4096;  // the board file's limit
    UINT8 first[kMostListBytes], second[kMostListBytes];
    size_t first_room = std::min(std::max(lists.first_length, kMacListRoom), kMostListBytes);
    size_t second_room = std::min(std::max(lists.second_length, kMacListRoom), kMostListBytes);
    std::memset(first, lists.fill, first_room);
    std::memset(second, lists.fill, second_room);
    // The bus accesses of the call tell where each entry came from; only a detailed report says.
    machine.RecordMmio(options.detail);
    EFI_STATUS status =
        CallModuleAs("board-hook protocol slot 4", hook->CollectOnboardLanMacs, first, second);
    machine.RecordMmio(false);
    report["macs"] = MacListsReport(
        status, lists.fill, std::vector<uint8_t>(first, first + first_room), lists.first_length,
        std::vector<uint8_t>(second, second + second_room), lists.second_length);
    if (options.detail)
      AddMacSources(report["macs"], machine.RecordedMmio(), *pcie_fabric, config.pcie);
  });
  Phase("dxe: ready to lock",
        [&] { dxe->InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "platform"); });
  Phase("dxe: ready to boot", [&] { dxe->SignalGroup(gEfiEventReadyToBootGuid); });
  if (options.detail) AddInstalledRows(report, "dxe", "protocols", dxe->Protocols());
}

// Tokens the board file gave that a module wrote over: the board's value held only until then.
void Boot::ReportOverwrittenPresets() {
  for (const auto &[token, preset] : config.tokens)
    for (const auto &w : tokens.Writes())
      if (w.token == token) {
        report["token_presets_overwritten"].push_back(
            {{"token", token}, {"preset", preset}, {"written", w.value}, {"phase", w.phase}});
        break;
      }
}

BootEnd Boot::Run() {
  RestoreDriverGlobals();
  report["index"] = index;
  BootEnd end = RunFirmware([&] {
    RunPei();
    RunDxe();
  });
  report["end"] = {{"kind", KindName(end.kind)}, {"detail", end.detail}};
  if (Trace &trace = machine.GetTrace(); trace.Enabled()) {
    // The phases and calls that the boot's end cut short end with it.
    std::string how = KindName(end.kind);
    trace.CloseOpen(machine.NowNs(), end.detail.empty() ? how : how + ": " + end.detail);
    if (TraceEvent *e = trace.Add(machine.NowNs(), TraceCategory::kPhase, "end of boot")) {
      e->Arg("ended by", how);
      if (!end.detail.empty()) e->Arg("detail", end.detail);
    }
  }
  if (images_ && !images_->Findings().empty())
    for (const auto &f : images_->Findings())
      report["findings"].push_back(
          {{"kind", f.kind}, {"where", f.where}, {"detail", f.detail}, {"phase", f.phase}});
  report["virtual_time_ns"] = machine.NowNs();
  for (const auto &[token, value] : tokens.Values())
    report["tokens"][std::to_string(token)] = value;
  if (options.detail)
    for (const auto &w : tokens.Writes()) {
      json &row = report["token_writes"].emplace_back(json::object());
      row["ns"] = w.ns;
      row["token"] = w.token;
      row["value"] = w.value;
      row["bytes"] = w.bytes;
      row["phase"] = w.phase;
    }
  ReportOverwrittenPresets();
  if (outside_dxe_services_offered) {
    report["setup_control"] = SetupControlReport(config.services.setup_control, setup_control);
    report["smbios"] = SmbiosTableReport(config.services.smbios, smbios);
  }
  ReportDebugOutput(*this);
  report["hardware_accesses"] = {{"io", machine.io_accesses}, {"mmio", machine.mmio_accesses}};
  if (options.detail) {
    report["pcie"] = PcieFabricReport(*pcie_fabric, config.pcie);
    ReportBmcI2cPlatform(*this);
  }
  ReportHobAndHaltModels(*this);
  return end;
}

RunResult RunBoard(const BoardConfig &config, const RunOptions &options_in) {
  RunOptions options = options_in;
  if (options.deadline == std::chrono::steady_clock::time_point{} && config.bounds.wall_seconds)
    options.deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(config.bounds.wall_seconds);
  RunResult result;
  result.report["firmware"] = options.images ? "images" : "host";
  PersistentState persistent;
  for (const auto &[index, value] : config.cmos.bytes) persistent.cmos[index & 0x7F] = value;
  result.report["board"] = {{"name", config.name}, {"source", config.source}};
  if (!config.bases.empty()) result.report["board"]["bases"] = config.bases;
  if (!config.settings.empty()) result.report["board"]["settings"] = config.settings;
  result.report["boots"] = nlohmann::json::array();
  for (unsigned i = 0; i < config.max_boots; ++i) {
    Boot boot(config, persistent, i, options);
    BootEnd end = boot.Run();
    result.report["boots"].push_back(std::move(boot.report));
    result.fault_calls.push_back(boot.faults.seen);
    result.steps.push_back(boot.machine.Steps());
    if (options.trace) result.traces.push_back(std::move(boot.machine.GetTrace()));
    if (end.kind != BootEnd::kReset) break;
  }
  result.report["summary"] = RunSummary(result.report["boots"]);
  return result;
}

}  // namespace sim
