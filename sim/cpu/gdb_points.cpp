#include "sim/cpu/gdb_points.h"

#include <fmt/format.h>

#include <algorithm>

#include "sim/io/gdb_packet.h"

namespace sim::cpu {

// Z0/Z1 (breakpoints) and Z2 to Z4 (watchpoints on writes, reads, both): "type,address,kind".
std::string GdbPoints::Set(std::string_view args, bool insert) {
  if (args.size() < 2 || args[1] != ',') return kGdbBadPacket;
  int type = args[0] - '0';
  auto range = GdbHexPair(args.substr(2));
  if (!range || type < 0 || type > 4) return kGdbBadPacket;
  auto [address, length] = *range;
  if (type <= 1) {
    if (insert)
      breakpoints_.insert(address);
    else
      breakpoints_.erase(address);
    return "OK";
  }
  if (length == 0 || length > kMostWatchedBytes || address + length < address) return kGdbBadPacket;
  GdbWatch watch{address, length, type};
  std::erase(watches_, watch);
  if (insert) watches_.push_back(watch);
  return "OK";
}

std::optional<std::string> GdbPoints::Watched(uint64_t address, uint64_t size, bool write) const {
  for (const GdbWatch &w : watches_) {
    if (address + size <= w.address || address >= w.address + w.length) continue;
    if (w.kind == 2 && !write) continue;
    if (w.kind == 3 && write) continue;
    const char *name = w.kind == 2 ? "watch" : w.kind == 3 ? "rwatch" : "awatch";
    return fmt::format("T05{}:{:x};", name, w.address);
  }
  return std::nullopt;
}

}  // namespace sim::cpu
