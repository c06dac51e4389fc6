// An output area inside a larger buffer filled with a pattern, so that a test can prove that a
// formatter wrote nothing outside the bytes it was allowed to write.
#pragma once

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

class GuardedBuffer {
 public:
  static constexpr uint8_t kPattern = 0xA5;
  static constexpr size_t kGuardBytes = 64;

  explicit GuardedBuffer(size_t areaBytes)
      : bytes_(kGuardBytes + areaBytes + kGuardBytes, kPattern), areaBytes_(areaBytes) {}

  uint8_t *Area() { return bytes_.data() + kGuardBytes; }
  char *Chars() { return reinterpret_cast<char *>(Area()); }
  size_t AreaBytes() const { return areaBytes_; }

  // The first `count` bytes of the area.
  std::vector<uint8_t> Bytes(size_t count) const {
    const uint8_t *area = bytes_.data() + kGuardBytes;
    return std::vector<uint8_t>(area, area + count);
  }

  // Every byte, guard zones included.
  const std::vector<uint8_t> &AllBytes() const { return bytes_; }

  // Succeeds when every byte except the first `written` bytes of the area still holds the
  // pattern: nothing in front of the area, behind it, or behind the terminator was touched.
  ::testing::AssertionResult OnlyFirstBytesWritten(size_t written) const {
    for (size_t i = 0; i < bytes_.size(); ++i) {
      bool inWritten = i >= kGuardBytes && i < kGuardBytes + written;
      if (!inWritten && bytes_[i] != kPattern) {
        return ::testing::AssertionFailure()
               << "byte at area offset " << static_cast<long>(i) - static_cast<long>(kGuardBytes)
               << " changed (allowed: " << written << " bytes)";
      }
    }
    return ::testing::AssertionSuccess();
  }

  // Succeeds when the area starts with `text` and its terminator and nothing else was written.
  ::testing::AssertionResult HoldsText(const std::string &text) const {
    std::string actual(reinterpret_cast<const char *>(bytes_.data() + kGuardBytes), text.size());
    if (actual != text) {
      return ::testing::AssertionFailure()
             << "text is \"" << actual << "\", expected \"" << text << "\"";
    }
    if (bytes_[kGuardBytes + text.size()] != 0) {
      return ::testing::AssertionFailure() << "no terminator behind \"" << text << "\"";
    }
    return OnlyFirstBytesWritten(text.size() + 1);
  }

 private:
  std::vector<uint8_t> bytes_;
  size_t areaBytes_;
};
