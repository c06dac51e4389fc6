// The firmware's SMBIOS table service as the board policy sees it: it copies every structure
// it is given and assigns it a handle (the one in the structure is a placeholder).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/machine_attached.h"
#include "uefi/board_services.h"

namespace sim {

class SmbiosTableService : public MachineAttached<SmbiosTableService> {
 public:
  struct Structure {
    uint16_t handle;             // assigned by the table
    std::vector<uint8_t> bytes;  // as given, formatted area and string set
  };

  // A call the table refused: the size it was given and why.
  struct Refusal {
    uint64_t size;
    std::string reason;
  };

  explicit SmbiosTableService(Machine &machine);

  SMBIOS_TABLE_PROTOCOL *Interface() { return interface_; }
  const std::vector<Structure> &Structures() const { return structures_; }
  const std::vector<Refusal> &Refused() const { return refused_; }
  // Calls the firmware made, added or refused.
  unsigned Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI AddSmbiosStructure(VOID *Structure, UINTN Size);

  SMBIOS_TABLE_PROTOCOL *interface_ = nullptr;
  std::vector<Structure> structures_;
  std::vector<Refusal> refused_;
  unsigned calls_ = 0;
};

}  // namespace sim
