// The configuration tokens of the board: each token's width, who writes it, and what it holds.
// The token store takes widths from here; board files are checked against it.
#pragma once

#include <cstdint>
#include <vector>

namespace sim {

struct TokenInfo {
  uint32_t number;
  unsigned bytes;          // 1, 4 or 8
  const char *written_by;  // the module step that writes it; nullptr: written outside the modules
  bool address;            // holds an address of firmware memory
  const char *name;        // a few words, beside its number in the report
  const char *meaning;
};

const std::vector<TokenInfo> &KnownTokens();
const TokenInfo *FindToken(uint32_t number);

}  // namespace sim
