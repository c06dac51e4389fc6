// Numbers in hexadecimal as the reports, the tool's texts and the models' names write them,
// without a format string parsed at every call (a report writes thousands): HexText(0x1F, 2) is
// "0x1F", as fmt's "0x{:02X}"; HexDigits(0x1F, 4) is "001f", as "{:04x}".
#pragma once

#include <cstdint>
#include <string>

namespace sim {

// Appends value in hex, zero-padded to at least digits digits (at most 16 are padded).
inline void AppendHex(std::string &out, uint64_t value, unsigned digits, bool upper) {
  const char *set = upper ? "0123456789ABCDEF" : "0123456789abcdef";
  char reversed[16];
  unsigned n = 0;
  do {
    reversed[n++] = set[value & 15];
    value >>= 4;
  } while (value != 0);
  while (n < digits && n < sizeof reversed) reversed[n++] = '0';
  while (n > 0) out += reversed[--n];
}

// "0x" and the digits in upper case.
inline std::string HexText(uint64_t value, unsigned digits = 1) {
  std::string out = "0x";
  AppendHex(out, value, digits, true);
  return out;
}

// The digits alone, in lower case, as lspci writes IDs.
inline std::string HexDigits(uint64_t value, unsigned digits) {
  std::string out;
  AppendHex(out, value, digits, false);
  return out;
}

}  // namespace sim
