/*
 * Gives each test a fresh boot on clean driver globals, and buffers filled with a pattern that
 * show which bytes a call wrote.
 */
#include "support/board_fixture.h"

namespace test {

sim::Boot &BoardTest::NewBoot() {
  // The old boot is destroyed before the globals are restored and the next one is built, so a
  // reference from an earlier call is dead from here on.
  boot_.reset();
  sim::RestoreDriverGlobals();
  boot_ = std::make_unique<sim::Boot>(config, persistent);
  boot_->Activate();
  return *boot_;
}

std::vector<uint8_t> Guarded(size_t size, uint8_t pattern) { return std::vector<uint8_t>(size, pattern); }

::testing::AssertionResult OnlyChanged(const std::vector<uint8_t> &buffer, size_t from, size_t to,
                                       uint8_t pattern) {
  // The range is half open: with from 2 and to 4, only bytes 2 and 3 may differ.
  for (size_t i = 0; i < buffer.size(); ++i) {
    if (i >= from && i < to) continue;
    if (buffer[i] != pattern)
      return ::testing::AssertionFailure() << "byte " << i << " outside [" << from << ", " << to
                                           << ") changed to 0x" << std::hex << int(buffer[i]);
  }
  return ::testing::AssertionSuccess();
}

}  // namespace test
