/*
 * Describes each service table as an ordered list of slots, from which the byte offsets follow for
 * either pointer width. Services the image does not use still take a slot, because a slot's place
 * depends on all those before it. SlotOffsets and LayoutSize turn a list into offsets and a total
 * size, and the lookups at the end match a GUID to its list. What they return refers to constants
 * of this file, so callers neither own nor free it.
 */
#include "sim/cpu/service_layouts.h"

#include "board_guids.h"
#include "uefi/boot_services.h"
#include "uefi/pcd.h"
#include "uefi/pei_services.h"

namespace sim::cpu {

namespace {

// The size is the same for both pointer widths, and SlotOffsets places such a slot without
// aligning it.
Slot Bytes(unsigned n) {
  return {Slot::kBytes, n};
}
Slot Unused() {
  return {Slot::kPointer};
}
Slot Uintn() {
  return {Slot::kUintn};
}
// Only the pointers to name and signature are stored, so both must outlive the slot, as string
// literals do. The byte count stays 0 because a function slot is as wide as a pointer.
Slot Service(const char *name, const char *signature, Slot::Special special = Slot::kNone) {
  return {Slot::kFunction, 0, name, signature, special};
}

// The count must match the entries skipped in the real table: one too few moves each later service
// down by a pointer, and the image would call the wrong one.
std::vector<Slot> Unused(unsigned count) {
  return std::vector<Slot>(count, Unused());
}

std::vector<Slot> Join(std::initializer_list<std::vector<Slot>> parts) {
  std::vector<Slot> out;
  for (const auto &p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

// AllocatePool shows how the counts add up: 13 pointer slots lie between the 24-byte header and
// it, so with 4-byte pointers it is at 24 + 13 * 4 = 76. The two special services take lists in
// the caller's own layout, which the letter p alone does not tell.
const Layout kPeiServices{
    "PEI services",
    Join({{Bytes(24), Service("InstallPpi", "s:Tp", Slot::kInstallPpi), Unused(),
           Service("LocatePpi", "s:TGnOO"), Service("NotifyPpi", "s:Tp", Slot::kNotifyPpi)},
          // GetBootMode to AllocatePages
          Unused(9),
          {Service("AllocatePool", "s:TnO")},
          // CopyMem to FreePages
          Unused(14)})};

// With 8-byte pointers AllocatePool, after five pointer slots, is at 24 + 5 * 8 = 64. The notify
// functions and contexts of the event services are h, so they are kept as given and not followed
// as data.
const Layout kBootServices{
    "boot services", Join({{Bytes(24), Service("RaiseTPL", "n:n"), Service("RestoreTPL", "v:n")},
                           Unused(3),  // AllocatePages, FreePages, GetMemoryMap
                           {Service("AllocatePool", "s:dnO"), Service("FreePool", "s:p"),
                            Service("CreateEvent", "s:dnhhO")},
                           Unused(2),  // SetTimer, WaitForEvent
                           {Service("SignalEvent", "s:h"), Service("CloseEvent", "s:h")},
                           Unused(1),  // CheckEvent
                           {Service("InstallProtocolInterface", "s:NGdp")},
                           Unused(4),  // ReinstallProtocolInterface, UninstallProtocolInterface,
                                       // HandleProtocol, Reserved
                           {Service("RegisterProtocolNotify", "s:GhO")},
                           Unused(9),  // LocateHandle to GetNextMonotonicCount
                           {Service("Stall", "s:n")},
                           Unused(8),  // SetWatchdogTimer to LocateHandleBuffer
                           {Service("LocateProtocol", "s:GpO")},
                           Unused(3),  // InstallMultiple..., UninstallMultiple..., CalculateCrc32
                           {Service("CopyMem", "v:ppn"), Service("SetMem", "v:pnb"),
                            Service("CreateEventEx", "s:dnhhGO")}})};

// Serves both as a PPI and as a protocol, so it must hold for either pointer width: Set8 is slot
// 15, at offset 60 with 4-byte pointers and 120 with 8-byte ones. No signature has a T, as these
// services take no interface pointer.
const Layout kPcd{"PCD", Join({Unused(1),
                               {Service("Get8", "b:n"), Service("Get16", "w:n"),
                                Service("Get32", "d:n"), Service("Get64", "q:n")},
                               Unused(10),  // GetPtr to GetSizeEx
                               {Service("Set8", "s:nb"), Service("Set16", "s:nw"),
                                Service("Set32", "s:nd"), Service("Set64", "s:nq")}})};

// D and N differ on purpose: the UINT32 keeps its width, while the UINTN changes with the pointer
// size.
const Layout kReadOnlyVariable{"read-only variable",
                               {Service("GetVariable", "s:TpGDNp"), Unused()}};
// The first slot is data, not a service. Stall takes two T arguments, the services pointer and the
// interface itself.
const Layout kStall{"stall", {Uintn(), Service("Stall", "s:TTn")}};
// The GUID lies in the table itself, not behind a pointer, so it adds its 16 bytes: 4 * 4 + 16 =
// 32 in all with 4-byte pointers.
const Layout kSmbus2{
    "SMBus", Join({{Service("Execute", "s:TnndbNp")}, Unused(3), {Bytes(sizeof(EFI_GUID))}})};
const Layout kIpmiTransport{"IPMI transport",
                            Join({Unused(3), {Service("SendCommand", "s:Tbbbpdpp")}})};
const Layout kByteAccess{
    "byte access", {Unused(), Service("WriteByte", "s:Tbbbb"), Service("ReadByte", "s:Tbbbp")}};
const Layout kChannelSettings{
    "channel settings",
    {Unused(), Service("FillSettings", "s:ppp"), Service("BindChannel", "s:Tbbbn")}};
const Layout kChannelProgramming{"channel programming", {Service("ProgramChannel", "s:Tbbbpn")}};

const Layout kSetupControl{"setup control", {Service("SuppressSetupQuestion", "s:pw")}};
const Layout kSmbiosTable{"SMBIOS table",
                          Join({Unused(4), {Service("AddSmbiosStructure", "s:pn")}})};
const Layout kSmmCommunication{"SMM communication", {Service("Communicate", "s:TpN")}};

// The board-hook PPI of the PEI image: ten pointer-sized entries.
const Layout kBoardHookPpi{"board-hook PPI", Unused(10)};

}  // namespace

// Gives one offset per slot, in slot order, so the result can be indexed alongside layout.slots.
std::vector<unsigned> SlotOffsets(const Layout &layout, unsigned pointer_bytes) {
  std::vector<unsigned> offsets;
  unsigned at = 0;
  for (const Slot &slot : layout.slots) {
    // Rounds up to the next multiple of the pointer size: after 10 raw bytes, a 4-byte pointer
    // goes to (10 + 3) / 4 * 4 = 12.
    if (slot.kind != Slot::kBytes) at = (at + pointer_bytes - 1) / pointer_bytes * pointer_bytes;
    offsets.push_back(at);
    at += slot.kind == Slot::kBytes ? slot.bytes : pointer_bytes;
  }
  return offsets;
}

unsigned LayoutSize(const Layout &layout, unsigned pointer_bytes) {
  auto offsets = SlotOffsets(layout, pointer_bytes);
  // Without slots there is no last one, and back() on an empty vector is undefined.
  if (offsets.empty()) return 0;
  const Slot &last = layout.slots.back();
  unsigned end = offsets.back() + (last.kind == Slot::kBytes ? last.bytes : pointer_bytes);
  // Pads the end to pointer alignment, as a C compiler does for a struct, in case the last slot is
  // raw bytes of an odd length.
  return (end + pointer_bytes - 1) / pointer_bytes * pointer_bytes;
}

const Layout &PeiServicesLayout() {
  return kPeiServices;
}
const Layout &BootServicesLayout() {
  return kBootServices;
}

// GUIDs are compared by content, so the caller may pass its own copy. The array is static and
// built on the first call.
const Layout *PlatformPpiLayout(const EFI_GUID &guid) {
  static const std::pair<EFI_GUID, const Layout *> known[] = {
      {gPcdPpiGuid, &kPcd},
      {gEfiPeiReadOnlyVariable2PpiGuid, &kReadOnlyVariable},
      {gEfiPeiStallPpiGuid, &kStall},
      {gEfiPeiSmbus2PpiGuid, &kSmbus2},
      {gIpmiTransportPpiGuid, &kIpmiTransport},
      {gByteAccessPpiGuid, &kByteAccess},
      {gChannelSettingsPpiGuid, &kChannelSettings},
      {gChannelProgrammingPpiGuid, &kChannelProgramming},
  };
  for (const auto &[g, layout] : known)
    if (GuidEquals(g, guid)) return layout;
  return nullptr;
}

// The PCD layout is listed here too, under its protocol GUID; the other layouts belong to this
// lookup alone.
const Layout *PlatformProtocolLayout(const EFI_GUID &guid) {
  static const std::pair<EFI_GUID, const Layout *> known[] = {
      {gPcdProtocolGuid, &kPcd},
      {gSetupControlProtocolGuid, &kSetupControl},
      {gSmbiosTableProtocolGuid, &kSmbiosTable},
      {gEfiSmmCommunicationProtocolGuid, &kSmmCommunication},
  };
  for (const auto &[g, layout] : known)
    if (GuidEquals(g, guid)) return layout;
  return nullptr;
}

const Layout *ModulePpiLayout(const EFI_GUID &guid) {
  return GuidEquals(guid, gBoardHookPpiGuid) ? &kBoardHookPpi : nullptr;
}

}  // namespace sim::cpu
