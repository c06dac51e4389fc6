// A board description: what a board file says, before any boot. Each subsystem of the virtual
// board reads its own section; unknown sections and keys are errors.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/devices/halt_probe_leaf.h"
#include "sim/devices/pcie_description.h"
#include "sim/dxe/hob_builder.h"
#include "sim/machine/faults.h"

namespace sim {

struct BoardConfig {
  std::string name = "unnamed board";
  std::string source = "<embedded default board>";
  // The boards this one starts from (base = ...), nearest first, and the --set options applied.
  std::vector<std::string> bases;
  std::vector<std::string> settings;

  // Tokens written outside the two modules (root ports, options, S3 buffers), by number.
  std::map<uint32_t, uint64_t> tokens;

  // The Setup variable: absent, or present with a size and byte 4062.
  struct Setup {
    bool present = true;
    size_t size = 4092;
    uint8_t option_byte = 0;  // byte 4062
    bool operator==(const Setup &) const = default;
  } setup;

  // Processor: the current P-state and its FID/DID, and any MSR preset.
  struct Cpu {
    unsigned pstate = 0;
    uint8_t fid = 80;
    uint8_t did = 8;
    // MSR presets. The MMIO configuration base (0xC0010058) is enabled, as firmware before
    // DXE always leaves it on a booted board.
    std::map<uint32_t, uint64_t> msrs = {{0xC0010058, 0xE0000021}};
    bool operator==(const Cpu &) const = default;
  } cpu;

  // The order in which the platform installs its PPIs after the module's entry has run.
  std::vector<std::string> pei_ppi_order = {"smbus2",           "stall",
                                            "ipmi-transport",   "byte-access",
                                            "channel-settings", "channel-programming"};

  // Connect-notify: installations after the driver's entry, and one before it if asked.
  struct ConnectNotify {
    bool before_driver = false;
    unsigned after_driver = 1;
    bool operator==(const ConnectNotify &) const = default;
  } connect_notify;

  unsigned max_boots = 8;
  Faults faults;
  // Bounds past which a boot ends as a hang (0: none): virtual time, steps (hardware accesses,
  // PAUSEs, counter reads and service calls) and, on emulated processors, instructions, each per
  // boot; and the wall-clock time of the whole run.
  struct Bounds {
    uint64_t max_ns = 600'000'000'000ull;
    uint64_t max_steps = 100'000'000;
    uint64_t max_instructions = 1'000'000'000;
    unsigned wall_seconds = 60;
    bool operator==(const Bounds &) const = default;
  } bounds;

  // --- PCIe fabric, root complexes, bridges and NICs ---
  PcieFabricDescription pcie;

  // --- BMC, I2C buses and the platform PPIs of PEI ---
  struct Bmc {
    bool never_ready = false;
    unsigned ready_after = 0;     // requests answered "not ready" before the first real answer
    uint64_t ready_after_ms = 0;  // ... and virtual time since power-on before it
    bool empty_while_not_ready = false;  // not ready: success with size 0 instead of EFI_NOT_READY
    bool size_counts_completion_code =
        false;                         // response size: completion code + data, or data only
    std::set<unsigned> fail_requests;  // transport requests (1-based) that fail with a device error
    bool operator==(const Bmc &) const = default;
  } bmc;
  struct I2c {
    // Board input bytes A (device 0x39) and B (device 0x3A): one entry per boot, the last repeats.
    // A bare board reads zeros: no NIC presence check, no M.2 slot.
    std::vector<uint8_t> input_a = {0x00};
    std::vector<uint8_t> input_b = {0x00};
    std::set<uint8_t> fail_read;   // 7-bit devices on bus 5 whose reads fail
    std::set<uint8_t> fail_write;  // ... and whose writes fail
    // What an access of the device at a 7-bit address takes on top of the transfer, on whichever
    // bus it sits (host bus 5 or the BMC's private buses).
    std::map<uint8_t, uint64_t> latency_us;
    bool operator==(const I2c &) const = default;
  } i2c;

  // The two lists a consumer hands to the board-hook protocol's MAC collection, filled with one
  // byte before the call.
  struct MacLists {
    uint8_t fill = 0xA5;
    size_t first_length = 16;
    size_t second_length = 24;
    bool operator==(const MacLists &) const = default;
  } mac_lists;

  // --- CMOS, reset control, setup-control and SMBIOS services ---
  // CMOS bytes as the battery kept them before the first boot, by index (0..127).
  struct Cmos {
    std::map<uint8_t, uint8_t> bytes;
    bool operator==(const Cmos &) const = default;
  } cmos;
  // Outside DXE services the board's firmware provides (a board may lack either).
  struct Services {
    bool setup_control = true;
    bool smbios = true;
    bool operator==(const Services &) const = default;
  } services;

  // --- HOB list, heap buffers, POST-code display, halt probe ---
  HobListPlan hobs;
  // The heap-buffer list protocol as another DXE module installed it before the driver ran.
  struct ForeignHeapBufferList {
    bool preinstalled = false;
    std::vector<HeapBufferHob> buffers;
    bool operator==(const ForeignHeapBufferList &) const = default;
  } heap_buffer_list;
  // "continue" lets AssertHalt return, so that every error path can be followed to its end.
  HaltProbeAnswer halt_probe = HaltProbeAnswer::kContinue;

  // --- UART, redirect-port capture, HDT debugger, S3 save table, SMM communication ---
  // The UART that is the serial console: port-mapped or memory-mapped at base; its line status
  // is "ready", "after_reads" (ready from the Nth read on) or "never".
  struct Uart {
    bool present = true;
    bool memory_mapped = false;
    uint64_t base = 0x3F8;
    std::string line_status = "ready";
    uint64_t ready_after_reads = 0;
    uint64_t stuck_after_bytes = 0;  // the transmitter never empties after this many bytes
    bool operator==(const Uart &) const = default;
  } uart;
  // The capture of the port-redirect stream.
  struct Redirect {
    bool present = true;
    uint16_t port = 0x80;
    bool operator==(const Redirect &) const = default;
  } redirect;
  // The hardware debugger and what it put into the debug registers before the firmware ran.
  struct Hdt {
    bool attached = true;
    uint64_t dr2 = 0;
    uint64_t dr3 = 0;
    bool operator==(const Hdt &) const = default;
  } hdt;
  // The S3 save table another module builds, and the platform's side of the close.
  struct S3 {
    bool table = true;
    bool signature_valid = true;
    bool boundary_valid = true;
    bool comm_buffer = true;        // token 585 points at a communication buffer
    bool smm_communication = true;  // the SMM Communication protocol is installed
    bool operator==(const S3 &) const = default;
  } s3;

  bool operator==(const BoardConfig &) const = default;
};

}  // namespace sim
