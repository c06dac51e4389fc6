#include "sim/devices/halt_probe_leaf.h"

#include <optional>

namespace sim {

HaltProbeLeaf::HaltProbeLeaf(Machine &machine, PostCodeDisplay &display, HaltProbeAnswer answer)
    : machine_(machine), display_(display), answer_(answer) {
  machine_.Cpu().cpuid_si_hook = [this](uint32_t eax, uint32_t ebx,
                                        uint16_t si) -> std::optional<uint16_t> {
    if (eax != kLeaf || ebx != kSubLeaf) return std::nullopt;
    bool halts = answer_ == HaltProbeAnswer::kHalt;
    // Halting is what a processor does: SI comes back as it went in.
    uint16_t after = halts ? si : kContinueAnswer;
    probes_.push_back({machine_.NowNs(), si, after});
    display_.ProbeAnswered(halts && after == 0);
    return after;
  };
}

}  // namespace sim
