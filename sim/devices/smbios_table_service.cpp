/*
 * Takes SMBIOS structures through a protocol function, copies each one and assigns it a handle. An
 * accepted structure goes into structures_ and, with its hex and decoded forms, into the boot
 * report; a refused one leaves only its size and a reason there. InstallIfPresent must run after
 * the DXE core exists, since it installs the interface through it.
 */
#include "sim/devices/smbios_table_service.h"

#include <fmt/format.h>

#include "board_guids.h"
#include "sim/boot/boot.h"
#include "sim/devices/smbios_decode.h"

namespace sim {

namespace {
// The smallest structure is a 4-byte header and the two zero bytes of an empty string set.
constexpr size_t kMinStructure = 6;
constexpr size_t kMaxStructure = 0xFFFF;
constexpr uint16_t kFirstHandle = 0x0900;
}  // namespace

SmbiosTableService::SmbiosTableService(Boot &boot) : MachineAttached(boot.machine), boot_(boot) {
  interface_ = static_cast<SMBIOS_TABLE_PROTOCOL *>(
      boot.machine.Memory().Allocate(sizeof(SMBIOS_TABLE_PROTOCOL)));
  interface_->AddSmbiosStructure = &AddSmbiosStructure;
  boot_.report["smbios"]["structures"] = nlohmann::json::array();
}

SmbiosTableService *SmbiosTableService::InstallIfPresent(Boot &boot) {
  boot.report["smbios"]["installed"] = boot.config.services.smbios;
  if (!boot.config.services.smbios) return nullptr;
  auto &service = boot.Add<SmbiosTableService>(boot);
  boot.dxe->InstallProtocol(gSmbiosTableProtocolGuid, service.Interface(), "platform");
  return &service;
}

EFI_STATUS EFIAPI SmbiosTableService::AddSmbiosStructure(VOID *Structure, UINTN Size) {
  SmbiosTableService *self = OfCurrent();
  if (!self) return EFI_NOT_READY;
  self->machine_.Step();
  FaultedCall fault(self->machine_.GetFaults(), "AddSmbiosStructure");
  // Indexing creates the key as null and the first push_back turns it into an array, so it stays
  // null while nothing is refused.
  auto &calls = self->boot_.report["smbios"]["refused"];
  if (auto error = fault.Error()) {
    calls.push_back({{"size", Size}, {"reason", "failure (injected)"}});
    return *error;
  }
  if (!Structure || Size < kMinStructure || Size > kMaxStructure) {
    calls.push_back(
        {{"size", Size}, {"reason", Structure ? "size out of range" : "null structure"}});
    return fault.Finish(EFI_INVALID_PARAMETER);
  }
  const auto *bytes = static_cast<const uint8_t *>(Structure);
  // The handle counts accepted structures only: the third one gets 0x0900 + 2 = 0x0902, however
  // many were refused before it.
  SmbiosTableService::Structure kept{static_cast<uint16_t>(kFirstHandle + self->structures_.size()),
                                     std::vector<uint8_t>(bytes, bytes + Size)};
  self->boot_.report["smbios"]["structures"].push_back(
      {{"handle", fmt::format("0x{:04X}", kept.handle)},
       {"type", kept.bytes[0]},
       {"size", Size},
       {"hex", SmbiosHex(kept.bytes)},
       {"decoded", DecodeSmbiosStructure(kept.handle, kept.bytes)}});
  // Moved last, because the report entry above reads the handle and the bytes.
  self->structures_.push_back(std::move(kept));
  return fault.Finish(EFI_SUCCESS);
}

}  // namespace sim
