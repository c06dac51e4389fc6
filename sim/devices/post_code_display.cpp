#include "sim/devices/post_code_display.h"

#include <fmt/format.h>

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "sim/machine/firmware_context.h"

namespace sim {

PostCodeDisplay::PostCodeDisplay(Machine &machine)
    : machine_(machine), post_code_port_(*this, kPostCodePort), marker_port_(*this, kMarkerPort) {
  machine_.ClaimPorts(kPostCodePort, 1, &post_code_port_, "POST-code display");
  machine_.ClaimPorts(kMarkerPort, 1, &marker_port_, "halt marker");
}

void PostCodeDisplay::Port::PortWrite(uint16_t, unsigned bytes, uint32_t value) {
  if (port_ == kMarkerPort)
    display_.MarkerWritten(bytes, value);
  else
    display_.PostCodeWritten(bytes, value);
}

void PostCodeDisplay::MarkerWritten(unsigned bytes, uint32_t value) {
  marker_seen_ = bytes == 2 && value == kHaltMarker;
}

// The 32-bit write right after the marker is the halt code; while a halt loop runs, writes are
// its frames; anything else is an ordinary POST code.
void PostCodeDisplay::PostCodeWritten(unsigned bytes, uint32_t value) {
  Write write{machine_.NowNs(), value, bytes};
  writes_.push_back(write);
  bool code_follows_marker = marker_seen_ && bytes == 4;
  marker_seen_ = false;
  if (code_follows_marker) {
    Halt halt;
    halt.code = value;
    halt.ns = write.ns;
    halts_.push_back(halt);
  } else if (!halts_.empty() && halts_.back().outcome == Halt::kLooping) {
    FrameWritten(write);
  }
  for (const auto &listener : listeners) listener(write);
}

void PostCodeDisplay::ProbeAnswered(bool loop_runs) {
  if (halts_.empty() || halts_.back().outcome != Halt::kAwaitingProbe) return;
  halts_.back().outcome = loop_runs ? Halt::kLooping : Halt::kReturned;
}

void PostCodeDisplay::FrameWritten(const Write &write) {
  Halt &halt = halts_.back();
  if (halt.frames.size() < kFramesPerPass) {
    halt.frames.push_back(write);
    return;
  }
  // One full pass has been shown and held: the board stops here, as a person would power it off.
  halt.outcome = Halt::kStopped;
  halt.pass_end_ns = write.ns;
  halt.pass_repeats = write.value == halt.frames.front().value;
  StopBoard(halt);
}

void PostCodeDisplay::StopBoard(const Halt &halt) {
  std::string detail = fmt::format("AssertHalt 0x{:08X}", halt.code);
  if (FirmwareContext *context = FirmwareContext::Active())
    context->End(BootEnd{BootEnd::kHalt, std::move(detail)});
  // Firmware outside a firmware context would loop for ever.
  std::fprintf(stderr, "POST-code display: %s outside a firmware context\n", detail.c_str());
  std::abort();
}

const char *PostCodeDisplay::OutcomeName(Halt::Outcome outcome) {
  switch (outcome) {
    case Halt::kAwaitingProbe:
      return "no probe";
    case Halt::kReturned:
      return "returned";
    case Halt::kLooping:
      return "looping";
    case Halt::kStopped:
      return "stopped";
  }
  return "?";
}

}  // namespace sim
