// Test fixture: one boot of a virtual board that a test can drive piece by piece, running
// firmware functions on the firmware stack with this boot's machine, cores and tokens active.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>

#include "sim/boardfile/board_config.h"
#include "sim/boot/boot.h"

namespace test {

class BoardTest : public ::testing::Test {
 protected:
  // Builds a fresh boot for the current config (the driver's globals restored, as at load).
  sim::Boot &NewBoot();
  sim::Boot &boot() {
    if (!boot_) NewBoot();
    return *boot_;
  }
  // Runs body on the firmware stack; returns how it ended.
  sim::BootEnd Firmware(const std::function<void()> &body) { return boot().RunFirmware(body); }

  sim::BoardConfig config;
  sim::PersistentState persistent;

 private:
  std::unique_ptr<sim::Boot> boot_;
};

// Fills a buffer with a marker pattern; checks that only [from, to) changed.
std::vector<uint8_t> Guarded(size_t size, uint8_t pattern = 0xA5);
::testing::AssertionResult OnlyChanged(const std::vector<uint8_t> &buffer, size_t from, size_t to,
                                       uint8_t pattern = 0xA5);

}  // namespace test
