// One boot of the virtual board, from power-on to the end of DXE, a reset or a halt. Everything
// but what survives a reset (CMOS) starts over with every boot: the machine, the cores, the
// token database, and the driver's globals as the image left them.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/boardfile/board_config.h"
#include "sim/devices/pcie_fabric.h"
#include "sim/dxe/dxe_core.h"
#include "sim/machine/boot_record.h"
#include "sim/machine/firmware_context.h"
#include "sim/machine/machine.h"
#include "sim/machine/module_calls.h"
#include "sim/pcd/token_store.h"
#include "sim/pei/pei_core.h"

namespace sim {

class CmosRam;
class ResetControl;
class BmcI2cPlatform;
class PostCodeDisplay;
class HaltProbeLeaf;
class Uart16550;
class RedirectCapture;
class HdtDebugger;
class SmmCommunication;
class SetupControlService;
class SmbiosTableService;

class Boot;

// Runs the real firmware images in a boot instead of the host build (sim/cpu); empty: the host
// build runs.
using ImageRunnerFactory = std::function<std::unique_ptr<ModuleRunner>(Boot &)>;

// How a board is run, beyond what its file says.
struct RunOptions {
  // Record what every boot touches (RunResult::traces), in these categories. Off, or for a
  // category left out, nothing is recorded and nothing formatted.
  bool trace = true;
  TraceCategories trace_categories = kDefaultTraceCategories;
  // Every section of every boot's report. Off, the report leaves out the sections that cost most
  // to build and that sweeps do not compare: the PCIe fabric, the BMC and bus log, the token
  // writes, the PPI and protocol lists, and where each MAC address was read from.
  bool detail = true;
  // With the detail, each PCIe function's registers decoded (BARs, capabilities, VPD), as the
  // JSON report and the text's --verbose show them; the text report leaves them out otherwise.
  bool pcie_registers = true;
  // Build every boot's JSON report (RunResult::report). Off, a run leaves only the typed records,
  // which is all a sweep reads, and keeps no list of DXE calls or fault points called.
  bool report = true;
  // The real images instead of the host build, when given.
  ImageRunnerFactory images = {};
  // When the run's wall-clock time is up (the epoch: when the board's bounds say; RunBoard sets
  // it from them for all the boots of a run).
  std::chrono::steady_clock::time_point deadline{};
};

// What survives a reset.
struct PersistentState {
  std::vector<uint8_t> cmos = std::vector<uint8_t>(128, 0);
};

class Boot {
 public:
  Boot(const BoardConfig &config, PersistentState &persistent, unsigned index = 0,
       const RunOptions &options = {});
  ~Boot();

  // Makes this boot's machine, cores and token database the ones firmware calls reach.
  void Activate();
  // Runs code on the firmware stack with this boot active; a reset or halt ends it early.
  BootEnd RunFirmware(const std::function<void()> &body);
  // The whole boot flow.
  BootEnd Run();
  FirmwareContext &Context() { return *context_; }
  // The name of the phase the boot is in ("" before the first).
  std::string CurrentPhase() const { return record.CurrentPhase(); }

  // Keeps a device model alive for the length of the boot.
  template <typename T, typename... A>
  T &Add(A &&...args) {
    auto owned = std::make_shared<T>(std::forward<A>(args)...);
    T &ref = *owned;
    keep_alive_.push_back(std::move(owned));
    return ref;
  }

  const BoardConfig &config;
  PersistentState &persistent;
  unsigned index;
  RunOptions options;
  Machine machine;
  Faults faults;
  TokenStore tokens;
  std::unique_ptr<PeiCore> pei;
  std::unique_ptr<DxeCore> dxe;
  // What the boot did, as the flow saw it; the models keep the rest.
  BootRecord record;
  // Devices of the board, built at power-on.
  CmosRam *cmos = nullptr;
  ResetControl *reset_control = nullptr;
  BmcI2cPlatform *bmc_i2c = nullptr;
  PcieFabric *pcie_fabric = nullptr;
  // The POST-code display on ports 0x80/0xE0 and the halt probe, built at power-on.
  PostCodeDisplay *post_codes = nullptr;
  HaltProbeLeaf *halt_probe = nullptr;

  // Serial console, redirect capture, HDT debugger, SMM side of the S3 close (debug_board.cpp).
  Uart16550 *uart = nullptr;
  RedirectCapture *redirect = nullptr;
  HdtDebugger *hdt = nullptr;
  SmmCommunication *smm = nullptr;
  void *s3_comm_buffer = nullptr;

  // The outside DXE services the driver uses, installed at the start of DXE where the board has
  // them; reported once DXE has started.
  void InstallOutsideDxeServices();
  SetupControlService *setup_control = nullptr;
  SmbiosTableService *smbios = nullptr;

  // Another module of the phase consults the board-hook PPI or protocol, as the boot flow does
  // after the module installed it (tests drive them alone).
  void ConsultBoardHookPpi();
  void ConsultBoardHookProtocol();

 private:
  void PowerOn();
  void RunPei();
  void RunDxe();
  void RecordOutcome();
  // Takes the name by value and gives it away before the body runs: a reset or halt abandons this
  // frame on the firmware stack, and a name still owned here would leak.
  void Phase(std::string name, const std::function<void()> &body);

  std::unique_ptr<FirmwareContext> context_;
  std::vector<std::shared_ptr<void>> keep_alive_;
  // Declared last: it goes first, while the machine and cores it uses are still there.
  std::unique_ptr<ModuleRunner> images_;
};

// Restores the driver's writable globals to their values in the image, as a fresh load would.
void RestoreDriverGlobals();

// The JSON report of a boot that has run (while it is still there): its record and the typed
// state of its models, as sim/report builds it.
nlohmann::json ReportOfBoot(Boot &boot);

struct RunResult {
  std::vector<BootRecord> records;                     // what each boot did
  nlohmann::json report;                               // board, boots[], summary (options.report)
  std::vector<Trace> traces;                           // what each boot touched, by virtual time
  std::vector<std::vector<Faults::Seen>> fault_calls;  // every fault point each boot called
  std::vector<uint64_t> steps;                         // the steps each boot took
};
// Boots the board until a boot ends without a reset, or max_boots is reached; with the real
// images when options.images is given. The report's top-level "firmware" says which ran: "host"
// or "images".
RunResult RunBoard(const BoardConfig &config, const RunOptions &options = {});

}  // namespace sim
