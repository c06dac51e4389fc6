// Reverse execution by replay. A boot is deterministic: the same board, the same images and the
// same position give the same state, devices, virtual time and CMOS included. So going back to
// an earlier instruction is running the run again from where gdb first stopped, up to that
// instruction, without stopping on the way.
//
// At the first stop the process becomes the keeper of the run: it forks the process that goes on
// with the boot (and serves gdb) and waits. A process that is asked to go back hands the keeper
// its request and ends; the keeper forks a fresh one from the first stop, which runs silently up
// to the request's position and stops there, on the same gdb connection. Finding where to go (the
// last breakpoint or watched access before the position now) is one silent run that ends in a
// second request. When the process that goes on ends the run, the keeper ends with its exit
// status (or its signal). Every process of it dies with its parent (the kernel's parent-death
// signal), so nothing outlives the run.
#pragma once

#include <cstdint>
#include <set>
#include <vector>

#include "sim/cpu/gdb_points.h"

namespace sim::cpu {

struct ReplayRequest {
  enum Kind : uint32_t {
    kNone,      // the first process: no replay
    kGoTo,      // run to `position` and stop there, with `reply`
    kFindLast,  // run to `position`, and ask to go to the last stop before it
  };
  Kind kind = kNone;
  uint64_t position = 0;
  // kFindLast: any instruction gdb could stop at (reverse-stepi), rather than a breakpoint or a
  // watched access (reverse-continue).
  bool any_instruction = false;
  char reply[48] = {};
  // gdb's points when it asked: a replay stops where they say, and keeps them.
  static constexpr size_t kMostBreakpoints = 256;
  static constexpr size_t kMostWatches = 16;
  uint32_t breakpoint_count = 0;
  uint64_t breakpoints[kMostBreakpoints] = {};
  uint32_t watch_count = 0;
  GdbWatch watches[kMostWatches] = {};

  // False when gdb has more points than a request holds.
  bool TakePoints(const GdbPoints &points);
  std::set<uint64_t> Breakpoints() const;
  std::vector<GdbWatch> Watches() const;
};

class GdbReplay {
 public:
  // Makes this process the keeper and returns in the process that goes on: first with no request
  // (kind kNone), and in every replay with its request. Returns nullptr when no process can be
  // forked: then this process goes on alone, with no history to go back in.
  static const ReplayRequest *Keep();
  // In a process Keep returned in: the keeper starts the replay this asks for; this process ends.
  [[noreturn]] static void Ask(const ReplayRequest &request);
};

}  // namespace sim::cpu
