// The calls the emulated processor made, as it made them: a call pushes its return address, a
// return pops it. Firmware frames start over at each call the platform makes into the image (the
// emulator's call depth), so the stack in use is the innermost of those: the frames a debugger's
// backtrace must show at that instruction, every one of them, with no guessing. The gdb stub keeps
// it beside the processor, and `monitor calls` shows it.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/cpu/frame_rules.h"

namespace sim::cpu {

class ShadowStack {
 public:
  // Every instruction, before it runs: its address, the emulator's call depth (1 for a call the
  // platform made, 2 for one it made while serving the image, ...), what the instruction does to
  // the calls and its size, and whether it lies in the platform's stub page (a stub returns to
  // its caller).
  void Before(uint64_t address, unsigned depth, CallFlow flow, uint8_t size, bool in_stub_page);
  // The return addresses of the frames in use, innermost first, up to the frame the platform
  // called (whose return address is the emulator's sentinel).
  std::vector<uint64_t> ReturnAddresses() const;
  void Clear() { segments_.clear(); }

 private:
  enum class Pending { kNone, kCall, kReturn };
  // The frames of one call the platform made, outermost first, and what the last instruction
  // run at its depth left to be seen.
  struct Segment {
    std::vector<uint64_t> frames;
    Pending pending = Pending::kNone;
    uint64_t return_address = 0;  // of a pending call
  };
  static void Returned(Segment &s, uint64_t address);

  std::vector<Segment> segments_;
};

}  // namespace sim::cpu
