#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "board_guids.h"
#include "policy/driver_entry.h"

namespace fuzz {

std::vector<uint8_t> Input::Bytes(size_t count) {
  size_t take = count < size_ - at_ ? count : size_ - at_;
  std::vector<uint8_t> out(data_ + at_, data_ + at_ + take);
  at_ += take;
  return out;
}

std::vector<uint8_t> Input::Padded(size_t count) {
  std::vector<uint8_t> out = Bytes(count);
  out.resize(count, 0);
  return out;
}

void Check(bool holds, const char *what) {
  if (holds) return;
  std::fprintf(stderr, "fuzz check failed: %s\n", what);
  std::abort();
}

bool GuardedArea::OnlyChanged(size_t from, size_t to) const {
  for (size_t i = 0; i < bytes_.size(); ++i) {
    bool allowed = i >= kGuard + from && i < kGuard + to;
    if (!allowed && bytes_[i] != kPattern) return false;
  }
  return true;
}

Board::Board(sim::BoardConfig config) : config_(std::move(config)) {
  sim::RestoreDriverGlobals();
  boot_ = std::make_unique<sim::Boot>(config_, persistent_);
  boot_->Activate();
}

Board::~Board() = default;

sim::BootEnd Board::Driver(const std::function<void()> &body) {
  if (!entered_) {
    sim::DxeCore &dxe = *boot_->dxe;
    Firmware([&] {
      dxe.InstallProtocol(gPcdProtocolGuid, boot_->tokens.Protocol(), "platform");
      BoardPolicyDxeEntry(dxe.ImageHandle(), dxe.SystemTable());
    });
    entered_ = true;
  }
  return Firmware(body);
}

}  // namespace fuzz
