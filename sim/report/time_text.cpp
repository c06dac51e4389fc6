#include "sim/report/time_text.h"

#include <fmt/format.h>

namespace sim {

std::string MillisecondsText(uint64_t ns) {
  uint64_t rest = ns % 1000;
  // A tie is rounded by the double's exact binary value, and a time this large divides with too
  // little precision left: both as fmt writes the double.
  if (rest == 500 || ns >= (uint64_t{1} << 40)) return fmt::format("{:.3f} ms", ns / 1e6);
  uint64_t us = ns / 1000 + (rest > 500 ? 1 : 0);
  unsigned decimals = static_cast<unsigned>(us % 1000);
  std::string out = std::to_string(us / 1000);
  out += '.';
  out += static_cast<char>('0' + decimals / 100);
  out += static_cast<char>('0' + decimals / 10 % 10);
  out += static_cast<char>('0' + decimals % 10);
  out += " ms";
  return out;
}

}  // namespace sim
