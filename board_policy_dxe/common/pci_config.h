// PCI configuration space through the ECAM window: addresses, the standard header registers the
// driver reads, what a function that does not answer reads, and the accessors. Every access goes
// through the hardware layer.
#pragma once

#include "hw/hw.h"
#include "uefi/base.h"

// Configuration space of all 256 buses, memory-mapped at a fixed address of this board.
inline constexpr UINTN kEcamBase = 0xE0000000;

// PCI address: bus in bits 15..8, device in 7..3, function in 2..0.
constexpr UINT16 PciAddress(UINT8 Bus, UINT8 Device, UINT8 Function) {
  return (UINT16)((Bus << 8) | ((Device & 0x1F) << 3) | (Function & 0x07));
}

// The ECAM address of a register of a function.
constexpr UINTN EcamAddress(UINT16 Function, UINT32 Offset) {
  return kEcamBase + ((UINTN)Function << 12) + Offset;
}

// Registers of the standard configuration header.
inline constexpr UINT32 kIdRegister = 0x00;  // vendor ID in bits 15..0, device ID in 31..16
inline constexpr UINT32 kCommandRegister = 0x04;
inline constexpr UINT32 kBaseClassRegister = 0x0B;
inline constexpr UINT32 kBar0Register = 0x10;
inline constexpr UINT32 kSecondaryBusRegister = 0x19;    // of a bridge
inline constexpr UINT32 kSubordinateBusRegister = 0x1A;  // of a bridge
inline constexpr UINT32 kSubsystemRegister = 0x2C;       // subsystem vendor ID and subsystem ID
inline constexpr UINT32 kExpansionRomRegister = 0x30;
inline constexpr UINT8 kCapabilitiesPointer = 0x34;

// Every register of a function that does not answer reads all ones.
inline constexpr UINT8 kAbsentByte = 0xFF;
inline constexpr UINT32 kAbsentDword = 0xFFFFFFFF;

inline UINT8 ConfigRead8(UINT16 Function, UINT32 Offset) {
  return hw::MmioRead8(EcamAddress(Function, Offset));
}
inline UINT16 ConfigRead16(UINT16 Function, UINT32 Offset) {
  return hw::MmioRead16(EcamAddress(Function, Offset));
}
inline UINT32 ConfigRead32(UINT16 Function, UINT32 Offset) {
  return hw::MmioRead32(EcamAddress(Function, Offset));
}
inline VOID ConfigWrite8(UINT16 Function, UINT32 Offset, UINT8 Value) {
  hw::MmioWrite8(EcamAddress(Function, Offset), Value);
}
inline VOID ConfigWrite16(UINT16 Function, UINT32 Offset, UINT16 Value) {
  hw::MmioWrite16(EcamAddress(Function, Offset), Value);
}
inline VOID ConfigWrite32(UINT16 Function, UINT32 Offset, UINT32 Value) {
  hw::MmioWrite32(EcamAddress(Function, Offset), Value);
}

// Whether an ID dword is one of a list of known IDs.
template <UINTN Count>
constexpr BOOLEAN IdInList(UINT32 Id, const UINT32 (&Known)[Count]) {
  for (UINT32 known : Known)
    if (Id == known) return TRUE;
  return FALSE;
}
