// EFI_PEI_SMBUS2_PPI of the virtual board: Execute records every call and succeeds.
#pragma once

#include <cstdint>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/pei/operation_log.h"
#include "uefi/pei_services.h"

namespace sim {

class Smbus2 {
 public:
  struct Execution {
    uint64_t ns;
    uint8_t address;  // 7-bit
    uint64_t command;
    EFI_SMBUS_OPERATION operation;
    bool pec;
    uint64_t length;
    std::vector<uint8_t> data;  // the bytes handed over for a write
    EFI_STATUS status = EFI_SUCCESS;
  };

  Smbus2(Machine &machine, OperationLog &log) : machine_(machine), log_(log) {}
  EFI_STATUS Execute(EFI_SMBUS_DEVICE_ADDRESS address, EFI_SMBUS_DEVICE_COMMAND command,
                     EFI_SMBUS_OPERATION operation, BOOLEAN pec, UINTN *length, VOID *buffer);
  const std::vector<Execution> &Executions() const { return executions_; }

  EFI_PEI_SMBUS2_PPI *MakePpi();
  // Fails the boot when This is not one of the PPIs this model made.
  void CheckThis(const EFI_PEI_SMBUS2_PPI *This, const void *caller) const;

 private:
  Machine &machine_;
  OperationLog &log_;
  std::vector<Execution> executions_;
  std::vector<const EFI_PEI_SMBUS2_PPI *> ppis_;
};

}  // namespace sim
