// The MAC lists a consumer of the board-hook protocol gets back: the two lists as they came
// back, which bytes the call wrote (the lists start out filled with one byte), and the entries
// decoded as addresses per LAN port.
#pragma once

#include <array>
#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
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

// One entry of a MAC list as the report writes it.
struct MacListEntry {
  const char *list = "first";        // "first" or "second"
  unsigned entry = 0;                // its place in the list
  std::optional<unsigned> lan_port;  // when the list holds every port it can
  std::string mac;                   // "aa:bb:...", or "(past the end of the list)"
  bool all_ones = false;             // ff:ff:ff:ff:ff:ff: read from nothing
  bool all_zeros = false;            // 00:00:00:00:00:00: no address came back
};
// Every entry of the first list, then of the second; an entry of the second names its LAN port
// where the board's fitted ports tell which ones the list skipped.
std::vector<MacListEntry> MacListEntries(const BootRecord::MacLists &lists);

// LAN ports 1 to 4 and what the lists hold for each: its MAC, or "absent" for a port whose
// controller the board does not have; nullopt when the lists do not tell the ports apart (their
// counts do not fit the ports fitted).
std::optional<std::array<std::string, 4>> MacsByLanPort(const BootRecord::MacLists &lists);

// Text section "MAC lists" from boot.report["macs"].
void RenderMacLists(const nlohmann::json &boot, std::string &out);

}  // namespace sim
