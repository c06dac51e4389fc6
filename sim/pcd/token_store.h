// The dynamic configuration-token database: one store for a whole boot, reached by PEI through
// the PCD PPI and by DXE through the PCD protocol, so a value stored in PEI is the one read in
// DXE. Tokens written outside the board modules come from the board file.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "uefi/pcd.h"

namespace sim {

class Machine;

class TokenStore {
 public:
  struct Write {
    uint64_t ns;
    uint32_t token;
    uint64_t value;
    unsigned bytes;
    std::string phase;  // "board", "pei", "dxe"
  };

  void Preset(uint32_t token, uint64_t value) { values_[token] = value; }
  uint64_t Get(uint32_t token) const;
  bool Has(uint32_t token) const { return values_.count(token) != 0; }
  void Set(uint32_t token, uint64_t value, unsigned bytes);
  const std::map<uint32_t, uint64_t> &Values() const { return values_; }
  const std::vector<Write> &Writes() const { return writes_; }
  std::vector<uint32_t> Reads() const { return reads_; }

  // The width a token is declared with (1, 4 or 8 bytes; 0 for a token the database lacks).
  static unsigned WidthOf(uint32_t token);

  // The service tables; calls go to the store that is active.
  PCD_PPI *Ppi() { return &table_; }
  PCD_PROTOCOL *Protocol() { return &table_; }
  void Activate(Machine *machine, std::string phase);

  static TokenStore *Active();

 private:
  static UINT8 EFIAPI Get8(UINTN token);
  static UINT16 EFIAPI Get16(UINTN token);
  static UINT32 EFIAPI Get32(UINTN token);
  static UINT64 EFIAPI Get64(UINTN token);
  static EFI_STATUS EFIAPI Set8(UINTN token, UINT8 value);
  static EFI_STATUS EFIAPI Set16(UINTN token, UINT16 value);
  static EFI_STATUS EFIAPI Set32(UINTN token, UINT32 value);
  static EFI_STATUS EFIAPI Set64(UINTN token, UINT64 value);
  uint64_t Read(UINTN token);
  void CheckWidth(UINTN token, unsigned bytes, const char *access, const void *caller);
  EFI_STATUS Store(UINTN token, uint64_t value, unsigned bytes, const char *service);

  std::map<uint32_t, uint64_t> values_;
  std::vector<Write> writes_;
  std::vector<uint32_t> reads_;
  Machine *machine_ = nullptr;
  std::string phase_ = "board";
  PCD_SERVICES table_{nullptr, &Get8,   &Get16,  &Get32,  &Get64,  nullptr, nullptr,
                      nullptr, nullptr, nullptr, nullptr, nullptr, nullptr, nullptr,
                      nullptr, &Set8,   &Set16,  &Set32,  &Set64};
};

}  // namespace sim
