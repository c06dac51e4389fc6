// The debug-output and S3 sections of a boot's report: the serial console, the redirect
// messages, the HDT traps, the S3 save table and the close messages the SMM side received.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>

#include "sim/devices/hdt_debugger.h"
#include "sim/devices/redirect_capture.h"
#include "sim/devices/uart_16550.h"
#include "sim/dxe/smm_communication.h"
#include "sim/machine/machine.h"

namespace sim {

// Null on a board with none of the three devices.
nlohmann::json DebugOutputReport(const Uart16550 *uart, const RedirectCapture *redirect,
                                 const HdtDebugger *hdt, Machine &machine);
// `table`: where the save table went, or why it did not (none before DXE ran that far);
// `private_data`: the kit's private record as token 584 points at it (0: none).
nlohmann::json S3Report(const Machine &machine, const std::optional<std::string> &table,
                        uint64_t private_data, const SmmCommunication &smm);

}  // namespace sim
