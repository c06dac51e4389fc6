// The serial console of every boot as one file (boardsim --serial-log). By default the bytes as
// the UART sent them, boot after boot. With timestamps, each boot opens with a separator line
// that says how it ended, and each line starts with the virtual time at which its first byte
// was sent, in seconds since the boot's power-on, the way dmesg prints it.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <string>

namespace sim {
std::string SerialLog(const nlohmann::json &report, bool timestamps);
}
