// Writes what a run touched as a Chrome/Perfetto trace (the JSON trace-event format): one track
// per boot, the boot phases as spans, every hardware access and service call as an instant.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/boot/boot.h"

namespace boardsim {
nlohmann::json ChromeTrace(const sim::RunResult &result);
}
