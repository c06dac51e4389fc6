// Listens on the port-redirect channel's I/O port and decodes its framed stream: a 32-bit
// start marker, 8-bit text bytes, a 32-bit end marker. Writes outside a frame belong to
// whatever else sits on the port and are passed on to it. On port 0x80 the capture listens
// behind the POST-code display instead, which sees every write as the hardware port would.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class RedirectCapture : public PortDevice {
 public:
  static constexpr uint32_t kStartMarker = 0x5F535452;
  static constexpr uint32_t kEndMarker = 0x5F454E44;

  // next: the device that owned the port before, or nullptr.
  explicit RedirectCapture(PortDevice *next = nullptr) : next_(next) {}
  void Attach(Machine &machine, uint16_t port) {
    machine.ClaimPorts(port, 1, this, "redirect-port capture");
  }

  uint32_t PortRead(uint16_t offset, unsigned bytes) override;
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override;
  // Sees a write that another model on the same port received; frames are decoded, other
  // writes are that model's business.
  void Observe(unsigned bytes, uint32_t value);

  const std::vector<std::string> &Messages() const { return messages_; }
  // A frame that was started but not ended yet.
  bool InFrame() const { return in_frame_; }
  // Writes inside a frame that were neither text bytes nor the end marker.
  unsigned StrayWrites() const { return stray_; }

 private:
  PortDevice *next_;
  bool in_frame_ = false;
  std::string current_;
  std::vector<std::string> messages_;
  unsigned stray_ = 0;
};

}  // namespace sim
