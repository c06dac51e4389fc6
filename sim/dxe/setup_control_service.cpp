/*
 * Answers the setup-control protocol's single function for the current machine, passing through a
 * fault point before the question is recorded.
 */
#include "sim/dxe/setup_control_service.h"

namespace sim {

namespace {
// Variable names are short; a name without a terminator in reach is cut here.
constexpr size_t kMaxNameLength = 64;

std::string NameAt(const CHAR8 *name) {
  if (!name) return "(null)";
  std::string out;
  while (out.size() < kMaxNameLength && name[out.size()] != '\0') out += name[out.size()];
  return out;
}
}  // namespace

SetupControlService::SetupControlService(Machine &machine) : MachineAttached(machine) {
  interface_ = static_cast<SETUP_CONTROL_PROTOCOL *>(
      machine.Memory().Allocate(sizeof(SETUP_CONTROL_PROTOCOL)));
  interface_->SuppressSetupQuestion = &SuppressSetupQuestion;
}

// The protocol passes no This pointer, so OfCurrent() supplies the service, and without one the
// call returns EFI_NOT_READY. An injected error returns before the push, so a question refused
// that way is missing from Calls().
EFI_STATUS EFIAPI SetupControlService::SuppressSetupQuestion(const CHAR8 *VariableName,
                                                             UINT16 Question) {
  SetupControlService *self = OfCurrent();
  if (!self) return EFI_NOT_READY;
  self->machine_.Step();
  FaultedCall fault(self->machine_.GetFaults(), "SuppressSetupQuestion");
  if (auto error = fault.Error()) return *error;
  self->calls_.push_back({NameAt(VariableName), Question});
  return fault.Finish(EFI_SUCCESS);
}

}  // namespace sim
