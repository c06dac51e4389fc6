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
#include "sim/devices/hdt_debugger.h"
#include "sim/devices/nic_models.h"
#include "sim/devices/post_code_display.h"
#include "sim/devices/redirect_capture.h"
#include "sim/devices/reset_control.h"
#include "sim/devices/uart_16550.h"
#include "sim/dxe/setup_control_service.h"
#include "sim/dxe/smbios_table_service.h"
#include "sim/dxe/smm_communication.h"
#include "sim/machine/firmware_memory.h"
#include "sim/machine/guid_names.h"
#include "sim/machine/module_calls.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/platform_ppis.h"
#include "sim/report/boot_report.h"
#include "sim/report/boot_warnings.h"
#include "sim/report/lan_ports.h"
#include "sim/report/mac_report.h"
#include "sim/report/run_summary.h"

extern "C" {
extern char __start_bpdxe_globals[] __attribute__((weak));
extern char __stop_bpdxe_globals[] __attribute__((weak));
}

namespace sim {

namespace {

// The driver's globals as the image holds them, taken before main() runs any firmware code.
std::vector<char> SnapshotDriverGlobals() {
  if (!__start_bpdxe_globals || !__stop_bpdxe_globals) return {};
  return std::vector<char>(__start_bpdxe_globals, __stop_bpdxe_globals);
}
const std::vector<char> g_driver_image = SnapshotDriverGlobals();

// The models of a boot that its report and its warnings read.
BootModels ModelsOf(Boot &boot) {
  return {.config = boot.config,
          .machine = boot.machine,
          .tokens = boot.tokens,
          .pei = *boot.pei,
          .dxe = *boot.dxe,
          .cmos = *boot.cmos,
          .reset = *boot.reset_control,
          .post_codes = *boot.post_codes,
          .smm = *boot.smm,
          .pcie_fabric = *boot.pcie_fabric,
          .bmc_i2c = boot.bmc_i2c,
          .uart = boot.uart,
          .redirect = boot.redirect,
          .hdt = boot.hdt,
          .setup_control = boot.setup_control,
          .smbios = boot.smbios,
          .detail = boot.options.detail,
          .pcie_registers = boot.options.pcie_registers};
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
  record.index = index;
  machine.GetTrace().Keep(options.trace ? options.trace_categories : 0);
  machine.describes = options.report || options.trace;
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
  // A run that builds no report (a sweep) reads neither the DXE call list nor the fault points
  // called: a VPD read polls thousands of times, and each poll would be a formatted record.
  if (!options.report) {
    dxe->keep_calls = false;
    faults.keep_seen = false;
  }
  PowerOn();
  if (options.images) {
    images_ = options.images(*this);
    machine.module_runner = images_.get();
  }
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
  cmos = &Add<CmosRam>(machine, persistent.cmos);
  reset_control = &Add<ResetControl>(machine);
  bmc_i2c = &Add<BmcI2cPlatform>(machine, config.i2c, config.bmc, tokens, index);
  if (config.setup.present) {
    Variable setup{u"Setup", gSetupVariableGuid, 7, std::vector<uint8_t>(config.setup.size, 0)};
    if (config.setup.size > 4062) setup.data[4062] = config.setup.option_byte;
    pei->variables.push_back(std::move(setup));
  }
  pcie_fabric = &Add<PcieFabric>();
  pcie_fabric->Attach(machine);
  pcie_fabric->Build(config.pcie, [&](const PcieFunctionDescription &d) {
    return MakeNicModel(d, machine);
  });
  AttachHobAndHaltModels(*this);
  AttachDebugDevices(*this);
}

void Boot::Phase(std::string name, const std::function<void()> &body) {
  size_t span = machine.GetTrace().Open(machine.NowNs(), TraceCategory::kPhase, name);
  auto &phases = record.phases;
  phases.push_back({std::move(name), machine.NowNs(), std::nullopt});
  size_t at = phases.size() - 1;
  body();
  phases[at].end_ns = machine.NowNs();
  machine.GetTrace().Close(span, machine.NowNs());
}

void Boot::RunPei() {
  tokens.Activate(&machine, "pei");
  pei->InstallPlatformPpi(gPcdPpiGuid, tokens.Ppi(), "platform");
  Phase("pei: BoardDetectPei entry", [&] {
    record.pei_entry_status =
        CallModuleEntry(FirmwareModule::kBoardDetectPei, &BoardDetectPeiEntry, EFI_HANDLE{nullptr},
                        const_cast<const EFI_PEI_SERVICES **>(pei->Services()));
  });
  for (const auto &name : config.pei_ppi_order) {
    Phase("pei: platform installs " + name, [&] {
      void *ppi = MakePlatformPpi(name, machine);
      if (!ppi) {
        record.ppis_not_modelled.push_back(name);
        return;
      }
      pei->InstallPlatformPpi(*GuidByName(name), ppi, "platform");
    });
  }
  // Another PEI module consults the board-hook PPI.
  Phase("pei: board-hook PPI consumer", [&] { ConsultBoardHookPpi(); });
  record.pei_completed = true;
}

void Boot::ConsultBoardHookPpi() {
  // The PPI is where the module's descriptor said: read only once checked.
  const auto *hook = FirmwareIn(static_cast<const BOARD_HOOK_PPI *>(pei->Locate(gBoardHookPpiGuid)),
                                "the board-hook PPI", nullptr);
  auto &out = record.board_hook_ppi;
  if (!hook) {
    out.lookup = BootRecord::HookLookup::kNotInstalled;
    return;
  }
  out.lookup = BootRecord::HookLookup::kLookedUp;
  // The output areas are in the board's room of firmware memory, where a module can reach them
  // (the real images too, which see nothing of the board's own stack).
  auto *area = static_cast<UINT8 *>(context_->Room().Allocate(4, LowMemory::kFirmwareDataTag));
  auto *flag = static_cast<UINT8 *>(context_->Room().Allocate(1, LowMemory::kFirmwareDataTag));
  if (!area || !flag) FirmwareContext::ModelFault(nullptr, "the board's room is full");
  EFI_STATUS s =
      CallModuleAs("board-hook PPI entry 3", hook->GetFixedConfig, static_cast<VOID *>(nullptr),
                   static_cast<VOID *>(nullptr), area, flag);
  BOOLEAN entry0 = CallModuleAs("board-hook PPI entry 0", hook->FixedFalse);
  BOOLEAN entry4 = CallModuleAs("board-hook PPI entry 4", hook->FixedTrue);
  out.answers = {.entry0 = entry0,
                 .entry3_status = s,
                 .entry3_output = {area[0], area[1], area[2], area[3]},
                 .entry3_flag = *flag,
                 .entry4 = entry4};
}

void Boot::InstallOutsideDxeServices() {
  record.outside_dxe_services_offered = true;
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
    record.dxe_entry_status = CallModuleEntry(FirmwareModule::kBoardPolicyDxe, &BoardPolicyDxeEntry,
                                              dxe->ImageHandle(), dxe->SystemTable());
  });
  Phase("dxe: S3 save operations of another module", [&] { BuildS3SaveTable(*this); });
  Phase("dxe: PCI enumeration", [&] {});
  for (unsigned i = 0; i < config.connect_notify.after_driver; ++i)
    Phase("dxe: connect-notify installed",
          [&] { dxe->InstallProtocol(gConnectNotifyProtocolGuid, nullptr, "platform"); });
  Phase("dxe: board-hook protocol consumers", [&] { ConsultBoardHookProtocol(); });
  Phase("dxe: ready to lock",
        [&] { dxe->InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "platform"); });
  Phase("dxe: ready to boot", [&] { dxe->SignalGroup(gEfiEventReadyToBootGuid); });
  record.dxe_completed = true;
}

void Boot::ConsultBoardHookProtocol() {
  const auto *hook = FirmwareIn(
      static_cast<const BOARD_HOOK_PROTOCOL *>(dxe->FindProtocol(gBoardHookProtocolGuid)),
      "the board-hook protocol's interface", nullptr);
  auto &out = record.board_hook;
  if (!hook) {
    out.lookup = BootRecord::HookLookup::kNotInstalled;
    return;
  }
  out.lookup = BootRecord::HookLookup::kLookedUp;
  out.slot0 = CallModuleAs("board-hook protocol slot 0", hook->FixedFalse);
  out.slot1 = CallModuleAs("board-hook protocol slot 1", hook->FixedZero);
  out.slot2 = CallModuleAs("board-hook protocol slot 2", hook->FixedFalseAgain);
  out.slot5 = CallModuleAs("board-hook protocol slot 5", hook->FixedTrue);
  // Slot 4 with both lists filled with the board's byte, so the report shows exactly which
  // bytes the call wrote. Each list sits in room for the most the call can write, so a short
  // list shows what was written past its end instead of overrunning host memory. The lists are
  // in the board's room of firmware memory, where the real images reach them too.
  const auto &lists = config.mac_lists;
  constexpr size_t kMostListBytes = 4096;  // the board file's limit
  static_assert(2 * (kMostListBytes + 32) + 64 < FirmwareContext::kRoomBytes);
  auto *first =
      static_cast<UINT8 *>(context_->Room().Allocate(kMostListBytes, LowMemory::kFirmwareDataTag));
  auto *second =
      static_cast<UINT8 *>(context_->Room().Allocate(kMostListBytes, LowMemory::kFirmwareDataTag));
  if (!first || !second) FirmwareContext::ModelFault(nullptr, "the board's room is full");
  size_t first_room = std::min(std::max(lists.first_length, kMacListRoom), kMostListBytes);
  size_t second_room = std::min(std::max(lists.second_length, kMacListRoom), kMostListBytes);
  std::memset(first, lists.fill, first_room);
  std::memset(second, lists.fill, second_room);
  // The bus accesses of the call tell where each entry came from; only a detailed report says.
  machine.RecordMmio(options.detail);
  EFI_STATUS status =
      CallModuleAs("board-hook protocol slot 4", hook->CollectOnboardLanMacs, first, second);
  machine.RecordMmio(false);
  record.macs = {
      .status = status,
      .fill = lists.fill,
      .first = std::vector<uint8_t>(first, first + first_room),
      .first_length = lists.first_length,
      .second = std::vector<uint8_t>(second, second + second_room),
      .second_length = lists.second_length,
      .accesses = options.detail ? machine.RecordedMmio() : std::vector<Machine::MmioAccess>{},
      .ports_fitted = LanPortsFitted(config.pcie, tokens)};
}

BootEnd Boot::Run() {
  RestoreDriverGlobals();
  BootEnd end = RunFirmware([&] {
    RunPei();
    RunDxe();
  });
  record.end = end;
  if (Trace &trace = machine.GetTrace(); trace.Enabled()) {
    // The phases and calls that the boot's end cut short end with it.
    std::string how = KindName(end.kind);
    trace.CloseOpen(machine.NowNs(), end.detail.empty() ? how : how + ": " + end.detail);
    if (TraceEvent *e = trace.Add(machine.NowNs(), TraceCategory::kPhase, "end of boot")) {
      e->Arg("ended by", how);
      if (!end.detail.empty()) e->Arg("detail", end.detail);
    }
  }
  RecordOutcome();
  return end;
}

// What the boot left behind that a sweep compares, taken from the models while they are there.
void Boot::RecordOutcome() {
  if (images_) record.findings = images_->Findings();
  record.faults_fired = faults.fired;
  record.virtual_time_ns = machine.NowNs();
  record.tokens = tokens.Values();
  if (setup_control)
    for (const auto &call : setup_control->Calls())
      record.suppressed_questions.push_back(call.question);
  if (smbios) record.smbios_structures = smbios->Structures().size();
  for (const auto &halt : post_codes->Halts())
    record.halts.push_back({halt.code, PostCodeDisplay::OutcomeName(halt.outcome)});
  record.warnings = BootWarnings(record, ModelsOf(*this));
}

nlohmann::json ReportOfBoot(Boot &boot) {
  return BootReport(boot.record, ModelsOf(boot));
}

RunResult RunBoard(const BoardConfig &config, const RunOptions &options_in) {
  RunOptions options = options_in;
  if (options.deadline == std::chrono::steady_clock::time_point{} && config.bounds.wall_seconds)
    options.deadline =
        std::chrono::steady_clock::now() + std::chrono::seconds(config.bounds.wall_seconds);
  RunResult result;
  if (options.report) result.report = RunReportHead(config, static_cast<bool>(options.images));
  PersistentState persistent;
  for (const auto &[index, value] : config.cmos.bytes) persistent.cmos[index & 0x7F] = value;
  for (unsigned i = 0; i < config.max_boots; ++i) {
    Boot boot(config, persistent, i, options);
    BootEnd end = boot.Run();
    if (options.report) result.report["boots"].push_back(ReportOfBoot(boot));
    result.records.push_back(std::move(boot.record));
    result.fault_calls.push_back(boot.faults.seen);
    result.steps.push_back(boot.machine.Steps());
    if (options.trace) result.traces.push_back(std::move(boot.machine.GetTrace()));
    if (end.kind != BootEnd::kReset) break;
  }
  if (options.report) result.report["summary"] = RunSummary(result.report["boots"]);
  return result;
}

}  // namespace sim
