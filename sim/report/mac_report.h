// The MAC lists a consumer of the board-hook protocol gets back: the two lists as they came
// back, which bytes the call wrote (the lists start out filled with a marker), and the entries
// decoded as addresses per LAN port.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

namespace sim {

inline constexpr uint8_t kMacListMarker = 0xA5;

// first and second as they came back from the call; both were filled with kMacListMarker.
nlohmann::json MacListsReport(uint64_t status, const std::vector<uint8_t> &first,
                              const std::vector<uint8_t> &second);

// Text section "MAC lists" from boot.report["macs"].
void RenderMacLists(const nlohmann::json &boot, std::string &out);

}  // namespace sim
