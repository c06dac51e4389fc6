// The CPUID leaf of AssertHalt's probe (EAX 0xBACCD00B, EBX 2). A real processor leaves SI alone,
// so the probe yields 0 and the halt loop runs; the board can instead answer non-zero so that
// AssertHalt returns and the boot goes on with the caller's error path. The answer is passed to
// the POST-code display so that it knows whether frames follow.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/post_code_display.h"
#include "sim/machine/machine.h"

namespace sim {

enum class HaltProbeAnswer { kContinue, kHalt };

class HaltProbeLeaf {
 public:
  static constexpr uint32_t kLeaf = 0xBACCD00B;
  static constexpr uint32_t kSubLeaf = 2;
  static constexpr uint16_t kContinueAnswer = 1;

  HaltProbeLeaf(Machine &machine, PostCodeDisplay &display, HaltProbeAnswer answer);

  struct Probe {
    uint64_t ns;
    uint16_t si_before;
    uint16_t si_after;
  };
  const std::vector<Probe> &Probes() const { return probes_; }

 private:
  Machine &machine_;
  PostCodeDisplay &display_;
  HaltProbeAnswer answer_;
  std::vector<Probe> probes_;
};

}  // namespace sim
