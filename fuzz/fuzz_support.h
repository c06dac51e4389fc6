// Helpers of the fuzz targets: a reader that turns the fuzzer's bytes into values, a guarded
// output area, a check that stops the run with a message, and one boot of a virtual board that
// runs firmware code on the firmware stack.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <vector>

#include "sim/boardfile/board_config.h"
#include "sim/boot/boot.h"

namespace fuzz {

// Reads the input front to back; once it is used up every read gives zeros, so any input,
// however short, describes a whole case.
class Input {
 public:
  Input(const uint8_t *data, size_t size) : data_(data), size_(size) {}

  uint8_t Byte() { return at_ < size_ ? data_[at_++] : 0; }
  uint16_t Word() { return static_cast<uint16_t>(Byte() | Byte() << 8); }
  uint32_t Dword() { return Word() | static_cast<uint32_t>(Word()) << 16; }
  uint64_t Qword() { return Dword() | static_cast<uint64_t>(Dword()) << 32; }
  // Up to count bytes (fewer at the end of the input).
  std::vector<uint8_t> Bytes(size_t count);
  // Exactly count bytes, zeros past the end of the input.
  std::vector<uint8_t> Padded(size_t count);
  std::vector<uint8_t> Rest() { return Bytes(size_ - at_); }
  size_t Left() const { return size_ - at_; }

 private:
  const uint8_t *data_;
  size_t size_;
  size_t at_ = 0;
};

// Stops the run when a property does not hold; libFuzzer keeps the input as a crash.
void Check(bool holds, const char *what);

// What the boards of one input did, folded into one number: the virtual time, steps, hardware
// accesses and firmware memory of every board the input built, and whatever a target notes. The
// same input must give the same number whatever ran before it: no board may see what an earlier
// input left behind. The replay of the seed corpora runs every input twice, in opposite orders,
// and compares.
void NoteOutcome(uint64_t value);
uint64_t TakeOutcome();

// The bytes of firmware memory as they were left, also when the firmware returned them to the
// pool (where the address sanitizer would report reading them).
std::vector<uint8_t> ReadReturnedMemory(const void *address, size_t count);

// An output area between two guard zones, all filled with a pattern.
class GuardedArea {
 public:
  static constexpr uint8_t kPattern = 0xA5;
  static constexpr size_t kGuard = 64;

  explicit GuardedArea(size_t bytes) : bytes_(kGuard + bytes + kGuard, kPattern), size_(bytes) {}
  uint8_t *Area() { return bytes_.data() + kGuard; }
  const uint8_t *Area() const { return bytes_.data() + kGuard; }
  size_t Size() const { return size_; }
  // True when nothing but area bytes [from, to) changed.
  bool OnlyChanged(size_t from, size_t to) const;
  // True when both hold the same bytes, guard zones included.
  bool SameBytes(const GuardedArea &other) const { return bytes_ == other.bytes_; }

 private:
  std::vector<uint8_t> bytes_;
  size_t size_;
};

// One boot of the board in config, built as a test builds it: the driver's globals as the image
// left them, the boot's machine and cores active. Without trace it records no hardware access
// or service call, keeps no list of fault points and no list of the DXE core's calls: a target
// that reads none of them is faster.
class Board {
 public:
  enum class Trace { kOff, kOn };
  explicit Board(sim::BoardConfig config, Trace trace = Trace::kOff);
  ~Board();

  sim::Boot &boot() { return *boot_; }
  sim::BootEnd Firmware(const std::function<void()> &body) { return boot_->RunFirmware(body); }
  // Runs the driver's entry (PCD protocol, service tables) once, then body.
  sim::BootEnd Driver(const std::function<void()> &body);

 private:
  sim::BoardConfig config_;
  sim::PersistentState persistent_;
  std::unique_ptr<sim::Boot> boot_;
  bool entered_ = false;
};

}  // namespace fuzz
