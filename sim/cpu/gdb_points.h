// gdb's breakpoints and watchpoints on the emulated processor (the Z and z packets): where the
// processor stops before an instruction, and which memory accesses stop it before the next one,
// as a hardware watchpoint does.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace sim::cpu {

struct GdbWatch {
  uint64_t address = 0;
  uint64_t length = 0;
  int kind = 2;  // 2 write, 3 read, 4 access (gdb's Z packet types)
  bool operator==(const GdbWatch &) const = default;
};

class GdbPoints {
 public:
  // "type,address,kind" of a Z (insert) or z (remove) packet; the reply ("OK", or an error).
  std::string Set(std::string_view args, bool insert);
  bool IsBreakpoint(uint64_t address) const { return breakpoints_.count(address) != 0; }
  bool HasWatches() const { return !watches_.empty(); }
  // The stop reply of an access that a watchpoint covers ("T05watch:ADDR;"), or nullopt.
  std::optional<std::string> Watched(uint64_t address, uint64_t size, bool write) const;
  void Clear() { breakpoints_.clear(), watches_.clear(); }

  const std::set<uint64_t> &Breakpoints() const { return breakpoints_; }
  const std::vector<GdbWatch> &Watches() const { return watches_; }
  // For a replay, which must stop where gdb has its points now.
  void Replace(std::set<uint64_t> breakpoints, std::vector<GdbWatch> watches) {
    breakpoints_ = std::move(breakpoints), watches_ = std::move(watches);
  }

  static constexpr uint64_t kMostWatchedBytes = 64;

 private:
  std::set<uint64_t> breakpoints_;
  std::vector<GdbWatch> watches_;
};

}  // namespace sim::cpu
