#include "fuzz_support.h"

#include <cstdio>
#include <cstdlib>
#include <utility>

#include "board_guids.h"
#include "policy/driver_entry.h"
#include "sim/machine/sanitizer.h"

#if defined(BOARD_ASAN)
#include <sanitizer/asan_interface.h>
#endif

// Every input runs firmware on the firmware stack a few times, and each run would build and drop
// a fake stack for finding stack frames used after their return: that alone would cost more than
// the input. The fuzz targets go without that one check.
//
// Each switch to the firmware stack clears that stack's shadow (1 MiB of stack, 128 KiB of
// shadow). Above the default threshold of 64 KiB the sanitizer maps fresh shadow pages instead of
// writing zeros, and every page of it then faults in again when the board poisons and unpoisons
// its memory: writing the zeros costs a fraction of that.
extern "C" const char *__asan_default_options() {
  return "detect_stack_use_after_return=0:clear_shadow_mmap_threshold=4194304";
}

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

namespace {
uint64_t g_outcome = 0;
}  // namespace

void NoteOutcome(uint64_t value) {
  // FNV-1a over the value's bytes: order matters, and nothing here costs an input its speed.
  for (int i = 0; i < 8; ++i) g_outcome = (g_outcome ^ ((value >> (8 * i)) & 0xFF)) * 0x100000001B3;
}

uint64_t TakeOutcome() {
  uint64_t outcome = g_outcome;
  g_outcome = 0;
  return outcome;
}

std::vector<uint8_t> ReadReturnedMemory(const void *address, size_t count) {
  const auto *bytes = static_cast<const uint8_t *>(address);
#if defined(BOARD_ASAN)
  bool returned = __asan_region_is_poisoned(const_cast<void *>(address), count) != nullptr;
  if (returned) ASAN_UNPOISON_MEMORY_REGION(address, count);
  std::vector<uint8_t> out(bytes, bytes + count);
  if (returned) ASAN_POISON_MEMORY_REGION(address, count);
  return out;
#else
  return std::vector<uint8_t>(bytes, bytes + count);
#endif
}

bool GuardedArea::OnlyChanged(size_t from, size_t to) const {
  for (size_t i = 0; i < bytes_.size(); ++i) {
    bool allowed = i >= kGuard + from && i < kGuard + to;
    if (!allowed && bytes_[i] != kPattern) return false;
  }
  return true;
}

Board::Board(sim::BoardConfig config, Trace trace) : config_(std::move(config)) {
  sim::RestoreDriverGlobals();
  sim::RunOptions options;
  options.trace = trace == Trace::kOn;
  boot_ = std::make_unique<sim::Boot>(config_, persistent_, 0, options);
  boot_->faults.keep_seen = false;
  boot_->dxe->keep_calls = false;
  boot_->Activate();
}

Board::~Board() {
  sim::Machine &machine = boot_->machine;
  NoteOutcome(machine.NowNs());
  NoteOutcome(machine.Steps());
  NoteOutcome(machine.io_accesses);
  NoteOutcome(machine.mmio_accesses);
  NoteOutcome(machine.Memory().Used());
  for (const auto &[token, value] : boot_->tokens.Values()) {
    NoteOutcome(token);
    NoteOutcome(value);
  }
}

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
