// A boot's JSON report, built from its record and the typed state of the models that took part,
// while they are still there (the end of the boot, before its machine goes).
#pragma once

#include <nlohmann/json_fwd.hpp>

#include "sim/boardfile/board_config.h"
#include "sim/devices/cmos_ram.h"
#include "sim/devices/hdt_debugger.h"
#include "sim/devices/pcie_fabric.h"
#include "sim/devices/post_code_display.h"
#include "sim/devices/redirect_capture.h"
#include "sim/devices/reset_control.h"
#include "sim/devices/uart_16550.h"
#include "sim/dxe/dxe_core.h"
#include "sim/dxe/setup_control_service.h"
#include "sim/dxe/smbios_table_service.h"
#include "sim/dxe/smm_communication.h"
#include "sim/machine/boot_record.h"
#include "sim/machine/machine.h"
#include "sim/pcd/token_store.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/pei_core.h"

namespace sim {

// The models a boot's report reads. Models a board leaves out are null.
struct BootModels {
  const BoardConfig &config;
  Machine &machine;
  const TokenStore &tokens;
  const PeiCore &pei;
  const DxeCore &dxe;
  const CmosRam &cmos;
  const ResetControl &reset;
  const PostCodeDisplay &post_codes;
  const SmmCommunication &smm;
  const PcieFabric &pcie_fabric;
  const BmcI2cPlatform *bmc_i2c = nullptr;
  const Uart16550 *uart = nullptr;
  const RedirectCapture *redirect = nullptr;
  const HdtDebugger *hdt = nullptr;
  const SetupControlService *setup_control = nullptr;
  const SmbiosTableService *smbios = nullptr;
  // The whole report; off, the sections that cost most and that sweeps do not compare are left
  // out (the PCIe fabric, the BMC and bus log, token writes, PPI and protocol lists, MAC sources).
  bool detail = true;
  // Each PCIe function's registers decoded (PcieFabricReport).
  bool pcie_registers = true;
};

nlohmann::json BootReport(const BootRecord &record, const BootModels &models);

}  // namespace sim
