// The POST-code display on I/O port 0x80 and the halt-marker port 0xE0. It keeps every value
// written to port 0x80 (a two-digit display shows only the low byte) and decodes AssertHalt:
// the 16-bit marker 0xDEAD on port 0xE0, then the halt code on port 0x80, then, while the halt
// loop runs, its frames. After one full pass of frames the board stops: the next frame ends the
// boot as a halt.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class PostCodeDisplay {
 public:
  static constexpr uint16_t kPostCodePort = 0x80;
  static constexpr uint16_t kMarkerPort = 0xE0;
  static constexpr uint16_t kHaltMarker = 0xDEAD;
  static constexpr size_t kFramesPerPass = 6;

  explicit PostCodeDisplay(Machine &machine);

  struct Write {
    uint64_t ns;
    uint32_t value;
    unsigned bytes;
    uint8_t Shown() const { return static_cast<uint8_t>(value); }
  };

  struct Halt {
    enum Outcome { kAwaitingProbe, kReturned, kLooping, kStopped } outcome = kAwaitingProbe;
    uint32_t code = 0;
    uint64_t ns = 0;
    std::vector<Write> frames;  // one pass
    // When the pass ended: the first frame of the next pass, as the board stopped.
    uint64_t pass_end_ns = 0;
    bool pass_repeats = false;  // the next pass started with the same first frame
  };

  // "no probe", "returned", "looping" or "stopped", as reports write it.
  static const char *OutcomeName(Halt::Outcome outcome);

  // Every write to port 0x80, in order (halt codes and frames included).
  const std::vector<Write> &Writes() const { return writes_; }
  const std::vector<Halt> &Halts() const { return halts_; }
  // The halt probe's answer for the halt just announced: the loop runs, or AssertHalt returns.
  void ProbeAnswered(bool loop_runs);

  // Called after each write to port 0x80 has been recorded (other models and tests listen here
  // instead of claiming the port themselves).
  std::vector<std::function<void(const Write &)>> listeners;

 private:
  class Port : public PortDevice {
   public:
    Port(PostCodeDisplay &display, uint16_t port) : display_(display), port_(port) {}
    uint32_t PortRead(uint16_t, unsigned) override { return 0xFFFFFFFF; }
    void PortWrite(uint16_t, unsigned bytes, uint32_t value) override;

   private:
    PostCodeDisplay &display_;
    uint16_t port_;
  };

  void MarkerWritten(unsigned bytes, uint32_t value);
  void PostCodeWritten(unsigned bytes, uint32_t value);
  void FrameWritten(const Write &write);
  [[noreturn]] void StopBoard(const Halt &halt);

  Machine &machine_;
  Port post_code_port_;
  Port marker_port_;
  bool marker_seen_ = false;
  std::vector<Write> writes_;
  std::vector<Halt> halts_;
};

}  // namespace sim
