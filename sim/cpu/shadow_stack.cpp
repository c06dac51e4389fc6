#include "sim/cpu/shadow_stack.h"

namespace sim::cpu {

void ShadowStack::Before(uint64_t address, unsigned depth, CallFlow flow, uint8_t size,
                         bool in_stub_page) {
  // A call the platform made starts a stack of its own; one that returned drops it. A stub that
  // calls back into the image leaves its own return pending until the platform's call is over.
  if (segments_.size() > depth) segments_.resize(depth);
  while (segments_.size() < depth) segments_.emplace_back();
  if (segments_.empty()) return;
  Segment &s = segments_.back();
  // The instruction before this one at this depth called or returned: this one is where it went.
  if (s.pending == Pending::kCall) s.frames.push_back(s.return_address);
  if (s.pending == Pending::kReturn) Returned(s, address);
  s.pending = Pending::kNone;
  if (in_stub_page) {
    s.pending = Pending::kReturn;
  } else if (flow == CallFlow::kCall) {
    s.pending = Pending::kCall;
    s.return_address = address + size;
  } else if (flow == CallFlow::kReturn) {
    s.pending = Pending::kReturn;
  }
}

// A return lands at the return address of some frame: that frame and every one inside it are
// gone. A return to anywhere else (a frame the stack never saw) changes nothing.
void ShadowStack::Returned(Segment &s, uint64_t address) {
  for (size_t i = s.frames.size(); i-- > 0;)
    if (s.frames[i] == address) {
      s.frames.resize(i);
      return;
    }
}

std::vector<uint64_t> ShadowStack::ReturnAddresses() const {
  if (segments_.empty()) return {};
  return {segments_.back().frames.rbegin(), segments_.back().frames.rend()};
}

}  // namespace sim::cpu
