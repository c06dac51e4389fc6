/*
 * Offers a protocol through which setup questions are suppressed, and keeps each accepted request
 * both in calls_ and in the boot report. InstallIfPresent builds the service only when the board
 * configuration has it, then installs its interface through the DXE core. The protocol function is
 * static and gets no object, so it finds its service through OfCurrent.
 */
#include "sim/devices/setup_control_service.h"

#include "board_guids.h"
#include "sim/boot/boot.h"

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

SetupControlService::SetupControlService(Boot &boot) : MachineAttached(boot.machine), boot_(boot) {
  interface_ = static_cast<SETUP_CONTROL_PROTOCOL *>(
      boot.machine.Memory().Allocate(sizeof(SETUP_CONTROL_PROTOCOL)));
  interface_->SuppressSetupQuestion = &SuppressSetupQuestion;
  // With the empty array in place, a boot without requests reports an empty list, not a missing
  // key.
  boot_.report["setup_control"]["suppressed"] = nlohmann::json::array();
}

SetupControlService *SetupControlService::InstallIfPresent(Boot &boot) {
  boot.report["setup_control"]["installed"] = boot.config.services.setup_control;
  if (!boot.config.services.setup_control) return nullptr;
  auto &service = boot.Add<SetupControlService>(boot);
  boot.dxe->InstallProtocol(gSetupControlProtocolGuid, service.Interface(), "platform");
  return &service;
}

EFI_STATUS EFIAPI SetupControlService::SuppressSetupQuestion(const CHAR8 *VariableName,
                                                             UINT16 Question) {
  SetupControlService *self = OfCurrent();
  if (!self) return EFI_NOT_READY;
  self->machine_.Step();
  FaultedCall fault(self->machine_.GetFaults(), "SuppressSetupQuestion");
  if (auto error = fault.Error()) return *error;
  Call call{NameAt(VariableName), Question};
  // The report entry must be made before call is moved into calls_.
  self->boot_.report["setup_control"]["suppressed"].push_back(
      {{"variable", call.variable}, {"question", call.question}});
  self->calls_.push_back(std::move(call));
  return fault.Finish(EFI_SUCCESS);
}

}  // namespace sim
