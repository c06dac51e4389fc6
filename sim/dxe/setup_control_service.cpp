/*
 * Lays out the protocol table in the machine's memory, points its entry at a static callback, and
 * has that callback append the variable name and question number to calls_.
 */
#include "sim/dxe/setup_control_service.h"

#include "sim/machine/firmware_memory.h"

namespace sim {

namespace {
// Variable names are short; a name without a terminator in reach is cut here.
constexpr size_t kMaxNameLength = 64;

// A null name is recorded as "(null)". The result owns its characters, so a record does not depend
// on the firmware's buffer afterwards.
std::string NameAt(const CHAR8 *name, const void *caller) {
  if (!name) return "(null)";
  const auto *text = reinterpret_cast<const char *>(name);
  size_t length =
      FirmwareStringLength(text, kMaxNameLength, "SuppressSetupQuestion's variable name", caller);
  return std::string(text, length);
}
}  // namespace

SetupControlService::SetupControlService(Machine &machine) : MachineAttached(machine) {
  interface_ = static_cast<SETUP_CONTROL_PROTOCOL *>(
      machine.Memory().Allocate(sizeof(SETUP_CONTROL_PROTOCOL), LowMemory::kServiceTableTag));
  interface_->SuppressSetupQuestion = &SuppressSetupQuestion;
}

EFI_STATUS EFIAPI SetupControlService::SuppressSetupQuestion(const CHAR8 *VariableName,
                                                             UINT16 Question) {
  // The call carries no pointer to the service, so the instance has to come from OfCurrent().
  SetupControlService *self = OfCurrent();
  if (!self) return EFI_NOT_READY;
  self->machine_.Step();
  const void *caller = __builtin_return_address(0);
  FaultedCall fault(self->machine_.GetFaults(), "SuppressSetupQuestion");
  // An injected error returns before the push, so calls_ gains no entry for it.
  if (auto error = fault.Error()) return *error;
  self->calls_.push_back({NameAt(VariableName, caller), Question});
  return fault.Finish(EFI_SUCCESS);
}

}  // namespace sim
