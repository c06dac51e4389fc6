/*
 * Gives the firmware a protocol table whose callback copies SMBIOS structures into the service. An
 * accepted structure lands in structures_ under a new handle, a refused one leaves its size and a
 * reason in refused_.
 */
#include "sim/dxe/smbios_table_service.h"

#include "sim/machine/firmware_memory.h"

namespace sim {

namespace {
// The smallest structure is a 4-byte header and the two zero bytes of an empty string set.
constexpr size_t kMinStructure = 6;
constexpr size_t kMaxStructure = 0xFFFF;
constexpr uint16_t kFirstHandle = 0x0900;
}  // namespace

SmbiosTableService::SmbiosTableService(Machine &machine) : MachineAttached(machine) {
  interface_ = static_cast<SMBIOS_TABLE_PROTOCOL *>(
      machine.Memory().Allocate(sizeof(SMBIOS_TABLE_PROTOCOL), LowMemory::kServiceTableTag));
  interface_->AddSmbiosStructure = &AddSmbiosStructure;
}

EFI_STATUS EFIAPI SmbiosTableService::AddSmbiosStructure(VOID *Structure, UINTN Size) {
  SmbiosTableService *self = OfCurrent();
  if (!self) return EFI_NOT_READY;
  self->machine_.Step();
  FaultedCall fault(self->machine_.GetFaults(), "AddSmbiosStructure");
  // Counted ahead of the checks, so injected failures and bad arguments are included.
  ++self->calls_;
  if (auto error = fault.Error()) {
    self->refused_.push_back({Size, "failure (injected)"});
    return *error;
  }
  // Size is bounded first because it is the length checked and copied below: 5 is refused, 6
  // passes.
  if (!Structure || Size < kMinStructure || Size > kMaxStructure) {
    self->refused_.push_back({Size, Structure ? "size out of range" : "null structure"});
    return fault.Finish(EFI_INVALID_PARAMETER);
  }
  const auto *bytes =
      FirmwareIn(static_cast<const uint8_t *>(Structure), "AddSmbiosStructure's structure",
                 __builtin_return_address(0), Size);
  // The handle follows from the number of structures kept, so a refusal uses none up: the third
  // accepted structure gets 0x0902.
  self->structures_.push_back({static_cast<uint16_t>(kFirstHandle + self->structures_.size()),
                               std::vector<uint8_t>(bytes, bytes + Size)});
  return fault.Finish(EFI_SUCCESS);
}

}  // namespace sim
