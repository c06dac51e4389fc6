/*
 * Splits the writes on one port into framed text messages, kept in messages_, and writes passed to
 * the next device; in_frame_ decides which way a write goes.
 */
#include "sim/devices/redirect_capture.h"

namespace sim {

uint32_t RedirectCapture::PortRead(uint16_t offset, unsigned bytes) {
  return next_ ? next_->PortRead(offset, bytes) : 0xFFFFFFFFu;
}

void RedirectCapture::PortWrite(uint16_t offset, unsigned bytes, uint32_t value) {
  // Markers and everything inside a frame stay here, so the next device never sees them.
  if (!in_frame_ && !(bytes == 4 && value == kStartMarker)) {
    if (next_) next_->PortWrite(offset, bytes, value);
    return;
  }
  Observe(bytes, value);
}

void RedirectCapture::Observe(unsigned bytes, uint32_t value) {
  if (!in_frame_) {
    if (bytes == 4 && value == kStartMarker) {
      in_frame_ = true;
      current_.clear();
    }
    return;
  }
  if (bytes == 1) {
    current_.push_back(static_cast<char>(value));
  } else if (bytes == 4 && value == kEndMarker) {
    messages_.push_back(current_);
    in_frame_ = false;
  } else {
    ++stray_;
  }
}

}  // namespace sim
