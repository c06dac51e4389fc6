#include "sim/boardfile/bmc_i2c_board_file.h"

#include <fmt/format.h>

namespace sim {

namespace {

// A choice among named values.
bool Choice(TomlSection &s, const std::string &key, const std::string &when_true,
            const std::string &when_false, bool fallback) {
  std::string text = s.String(key, fallback ? when_true : when_false);
  if (text == when_true) return true;
  if (text == when_false) return false;
  s.Fail(key, fmt::format("must be \"{}\" or \"{}\"", when_true, when_false));
}

// One byte per boot, the last repeating; a single integer is the same byte on every boot.
std::vector<uint8_t> PerBoot(TomlSection &s, const std::string &key,
                             const std::vector<uint8_t> &fallback) {
  if (!s.Has(key)) return fallback;
  if (s.IsInteger(key)) return {static_cast<uint8_t>(s.Integer(key, 0, 0xFF))};
  std::vector<uint8_t> bytes = s.Bytes(key);
  if (bytes.empty()) s.Fail(key, "needs at least one byte (one per boot, the last repeats)");
  return bytes;
}

}  // namespace

// [bmc]
// ready_after = 2               requests that go unanswered before the BMC answers
// never_ready = false           true: the BMC never answers
// not_ready_answer = "error"    "error" (EFI_NOT_READY, size 0) or "empty" (success, size 0)
// response_size = "data"        what the size counts: "data" or "completion-code" (code and data)
// fail_requests = [3]           transport requests (1-based) that fail with a device error
void ParseBmcSection(TomlSection &s, BoardConfig &c) {
  c.bmc.ready_after = static_cast<unsigned>(s.Integer("ready_after", c.bmc.ready_after, 1000));
  c.bmc.never_ready = s.Bool("never_ready", c.bmc.never_ready);
  c.bmc.empty_while_not_ready =
      Choice(s, "not_ready_answer", "empty", "error", c.bmc.empty_while_not_ready);
  c.bmc.size_counts_completion_code =
      Choice(s, "response_size", "completion-code", "data", c.bmc.size_counts_completion_code);
  for (uint8_t n : s.Bytes("fail_requests")) {
    if (n == 0) s.Fail("fail_requests", "requests are counted from 1");
    c.bmc.fail_requests.insert(n);
  }
}

// [i2c]
// input_a = [0x03, 0x0A]   board input byte A (device 0x39), one per boot, the last repeats
// input_b = [0x18]         board input byte B (device 0x3A), likewise
// fail_read = [0x39]       7-bit devices on bus 5 whose reads fail
// fail_write = [0x71]      ... and whose writes fail
void ParseI2cSection(TomlSection &s, BoardConfig &c) {
  c.i2c.input_a = PerBoot(s, "input_a", c.i2c.input_a);
  c.i2c.input_b = PerBoot(s, "input_b", c.i2c.input_b);
  for (uint8_t d : s.Bytes("fail_read")) c.i2c.fail_read.insert(d);
  for (uint8_t d : s.Bytes("fail_write")) c.i2c.fail_write.insert(d);
  for (uint8_t d : c.i2c.fail_read)
    if (d > 0x7F) s.Fail("fail_read", "devices are 7-bit addresses");
  for (uint8_t d : c.i2c.fail_write)
    if (d > 0x7F) s.Fail("fail_write", "devices are 7-bit addresses");
}

}  // namespace sim
