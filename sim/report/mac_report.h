// The MAC lists a consumer of the board-hook protocol gets back: the two lists as they came
// back, which bytes the call wrote (the lists start out filled with one byte), and the entries
// decoded as addresses per LAN port.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <vector>

#include "sim/machine/boot_record.h"

namespace sim {

// Each list is handed over in room for the most the call writes (10 and 19 bytes), and more.
inline constexpr size_t kMacListRoom = 32;

// first and second as they came back from the call, filled with fill before it; each list is
// first_length (second_length) bytes long, the rest of the vector is room past its end.
nlohmann::json MacListsReport(uint64_t status, uint8_t fill, const std::vector<uint8_t> &first,
                              size_t first_length, const std::vector<uint8_t> &second,
                              size_t second_length);

// The MAC address of every entry of the first list, then of the second, as the report writes it.
std::vector<std::string> MacListEntries(const BootRecord::MacLists &lists);

// Text section "MAC lists" from boot.report["macs"].
void RenderMacLists(const nlohmann::json &boot, std::string &out);

}  // namespace sim
