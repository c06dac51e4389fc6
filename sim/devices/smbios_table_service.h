// The firmware's SMBIOS table service as the board policy sees it: it copies every structure
// it is given and assigns it a handle (the one in the structure is a placeholder).
#pragma once

#include <cstdint>
#include <vector>

#include "sim/devices/machine_attached.h"
#include "uefi/board_services.h"

namespace sim {

class Boot;

class SmbiosTableService : public MachineAttached<SmbiosTableService> {
 public:
  struct Structure {
    uint16_t handle;             // assigned by the table
    std::vector<uint8_t> bytes;  // as given, formatted area and string set
  };

  explicit SmbiosTableService(Boot &boot);

  // Builds the service and installs it unless the board leaves it out.
  static SmbiosTableService *InstallIfPresent(Boot &boot);

  SMBIOS_TABLE_PROTOCOL *Interface() { return interface_; }
  const std::vector<Structure> &Structures() const { return structures_; }

 private:
  static EFI_STATUS EFIAPI AddSmbiosStructure(VOID *Structure, UINTN Size);

  Boot &boot_;
  SMBIOS_TABLE_PROTOCOL *interface_ = nullptr;
  std::vector<Structure> structures_;
};

}  // namespace sim
