/*
 * Keeps the board's configuration tokens in one constant table and finds a token's entry by its
 * number. The table is built on the first call of KnownTokens and lives until the program ends, so
 * the pointers FindToken gives out stay valid.
 */
#include "sim/pcd/token_table.h"

#include "board_tokens.h"

namespace sim {

namespace {
// Shared by the five tokens that the readout of the board input bytes writes.
constexpr const char *kReadout = "the PEI module's board readout";
}

const std::vector<TokenInfo> &KnownTokens() {
  // Entries are filled by position, in the order of TokenInfo's fields; the last two are both
  // strings, so the compiler would accept them swapped. As an example of a meaning, an input byte
  // B of 0x18 gives a slot configuration of (0x18 >> 3) AND 0x07 = 3.
  static const std::vector<TokenInfo> tokens = {
      {kTokenLan1RootPort, 4, nullptr, false, "LAN port 1 root port",
       "root port of LAN port 1 (complex, bus offset, device/function)"},
      {kTokenLanFunctionSelect, 1, nullptr, false, "LAN functions and VPD keyword",
       "function numbers of LAN ports 2..4 and the VPD keyword"},
      {kTokenBoardConfig, 1, kReadout, false, "board configuration",
       "board configuration from board input byte A"},
      {kTokenChannel2Option, 1, kReadout, false, "channel 2 option", "board input byte B bits 7..6"},
      {kTokenChannel4Option, 1, kReadout, false, "channel 4 option",
       "board input byte A bits 5 and 4"},
      {kTokenBoardOption, 1, nullptr, false, "board option",
       "board option; any value but 1 suppresses question 1779"},
      {kTokenRiserConfig, 1, kReadout, false, "riser configuration", "board input byte B AND 0x07"},
      {kTokenSlotConfig, 1, kReadout, false, "slot configuration",
       "(B >> 3) AND 0x07; 3 adds the M.2 slot record"},
      {kTokenLan2RootPort, 4, nullptr, false, "LAN port 2 root port", "root port of LAN port 2"},
      {kTokenLan3RootPort, 4, nullptr, false, "LAN port 3 root port", "root port of LAN port 3"},
      {kTokenLan4RootPort, 4, nullptr, false, "LAN port 4 root port", "root port of LAN port 4"},
      {kTokenSetupOption, 8, "the PEI module's entry", false, "Setup option",
       "0xFF when Setup byte 4062 is not 0"},
      {kTokenS3PrivateData, 8, "the S3 save kit in DXE", true, "S3 private record",
       "address of the S3 save kit's private record"},
      {kTokenS3CommBuffer, 8, nullptr, true, "S3 message buffer",
       "address of the buffer for the S3 close message"},
  };
  return tokens;
}

const TokenInfo *FindToken(uint32_t number) {
  // The loop must bind by reference, since the address of a copy would dangle after the return. An
  // unknown number gives nullptr, which callers have to test.
  for (const auto &t : KnownTokens())
    if (t.number == number) return &t;
  return nullptr;
}

}  // namespace sim
