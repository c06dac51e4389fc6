// What a sweep was run with, so that --merge joins only shards of one and the same run: the
// board as resolved (after base, overlays and --set), the swept keys, the outcome fields shown,
// the tool's version and what ran the firmware ("host", or the images with each one's SHA-256).
#pragma once

#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "sim/boardfile/board_document.h"

namespace boardsim {

// Lower-case hex of the SHA-256 of bytes.
std::string Sha256Hex(std::string_view bytes);

// firmware: "host", or the SHA-256 of each image run by its name (LoadedImages::firmware).
nlohmann::json SweepFingerprint(const sim::BoardDocument &board, const std::string &sweep,
                                const std::vector<std::string> &show,
                                const nlohmann::json &firmware);

}  // namespace boardsim
