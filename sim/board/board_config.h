// A board description: what a board file says, before any boot. Each subsystem of the virtual
// board reads its own section; unknown sections and keys are errors.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/devices/halt_probe_leaf.h"
#include "sim/dxe/hob_builder.h"
#include "sim/machine/faults.h"

namespace sim {

struct BoardConfig {
  std::string name = "unnamed board";
  std::string source = "<embedded default board>";

  // Tokens written outside the two modules (root ports, options, S3 buffers), by number.
  std::map<uint32_t, uint64_t> tokens;

  // The Setup variable: absent, or present with a size and byte 4062.
  struct Setup {
    bool present = true;
    size_t size = 4092;
    uint8_t option_byte = 0;  // byte 4062
  } setup;

  // Processor: the current P-state and its FID/DID, and any MSR preset.
  struct Cpu {
    unsigned pstate = 0;
    uint8_t fid = 80;
    uint8_t did = 8;
    std::map<uint32_t, uint64_t> msrs;
  } cpu;

  // The order in which the platform installs its PPIs after the module's entry has run.
  std::vector<std::string> pei_ppi_order = {"smbus2", "stall", "ipmi-transport", "byte-access",
                                            "channel-settings", "channel-programming"};

  // Connect-notify: installations after the driver's entry, and one before it if asked.
  struct ConnectNotify {
    bool before_driver = false;
    unsigned after_driver = 1;
  } connect_notify;

  unsigned max_boots = 8;
  Faults faults;

  // --- PCIe fabric, root complexes, bridges and NICs ---


  // --- BMC, I2C buses and the platform PPIs of PEI ---


  // --- CMOS, reset control, setup-control and SMBIOS services ---


  // --- HOB list, heap buffers, POST-code display, halt probe ---
  HobListPlan hobs;
  // The heap-buffer list protocol as another DXE module installed it before the driver ran.
  struct ForeignHeapBufferList {
    bool preinstalled = false;
    std::vector<HeapBufferHob> buffers;
  } heap_buffer_list;
  // "continue" lets AssertHalt return, so that every error path can be followed to its end.
  HaltProbeAnswer halt_probe = HaltProbeAnswer::kContinue;


  // --- UART, redirect-port capture, HDT debugger, S3 save table, SMM communication ---


};

}  // namespace sim
