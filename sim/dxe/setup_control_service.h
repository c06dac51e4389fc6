// The firmware's setup-control service as the board policy sees it: every question it is asked
// to suppress is recorded, with the variable name, in call order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/devices/machine_attached.h"
#include "uefi/board_services.h"

namespace sim {

class SetupControlService : public MachineAttached<SetupControlService> {
 public:
  struct Call {
    std::string variable;
    uint16_t question;
  };

  explicit SetupControlService(Machine &machine);

  SETUP_CONTROL_PROTOCOL *Interface() { return interface_; }
  // The questions suppressed, in call order.
  const std::vector<Call> &Calls() const { return calls_; }

 private:
  static EFI_STATUS EFIAPI SuppressSetupQuestion(const CHAR8 *VariableName, UINT16 Question);

  SETUP_CONTROL_PROTOCOL *interface_ = nullptr;
  std::vector<Call> calls_;
};

}  // namespace sim
