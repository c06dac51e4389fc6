// Sweep mode: the same board booted once for every value of one board input byte, with a
// progress bar, and a summary of what each value led to.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "sim/boardfile/board_config.h"
#include "sim/boot/boot.h"

namespace boardsim {

// input is "a" or "b": board input byte A (device 0x39) or B (device 0x3A). Every other setting,
// the other byte included, stays as the board file has it. With images, the real images boot.
nlohmann::json SweepBoardInput(const sim::BoardConfig &board, const std::string &input, bool progress,
                               const sim::ImageRunnerFactory &images = {});
std::string RenderSweep(const nlohmann::json &sweep);

}  // namespace boardsim
