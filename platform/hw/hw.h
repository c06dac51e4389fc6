// Hardware access: every I/O port, memory-mapped register, ECAM access, MSR, control and debug
// register, time-stamp counter and CPUID the modules use goes through these functions. Images
// link the real-instruction implementation (hw/x86/); the virtual board links its own, which
// hands every access to the machine model.
#pragma once

#include "uefi/base.h"

namespace hw {

UINT8 IoRead8(UINT16 Port);
UINT16 IoRead16(UINT16 Port);
UINT32 IoRead32(UINT16 Port);
void IoWrite8(UINT16 Port, UINT8 Value);
void IoWrite16(UINT16 Port, UINT16 Value);
void IoWrite32(UINT16 Port, UINT32 Value);

// Memory-mapped registers: one access of exactly the given width, never split or merged.
UINT8 MmioRead8(UINTN Address);
UINT16 MmioRead16(UINTN Address);
UINT32 MmioRead32(UINTN Address);
void MmioWrite8(UINTN Address, UINT8 Value);
void MmioWrite16(UINTN Address, UINT16 Value);
void MmioWrite32(UINTN Address, UINT32 Value);

UINT64 ReadMsr(UINT32 Index);
void WriteMsr(UINT32 Index, UINT64 Value);
UINTN ReadCr4();
void WriteCr4(UINTN Value);
UINTN ReadDr2();
UINTN ReadDr3();
UINTN ReadDr7();
void WriteDr2(UINTN Value);
void WriteDr7(UINTN Value);

UINT64 ReadTsc();
void CpuPause();
// Spins until the time-stamp counter reads past Target: PAUSE after every read that is not.
void SpinUntilTscPast(UINT64 Target);

// CPUID with EAX and EBX loaded and SI set beforehand; returns SI as it stands afterwards.
// A processor leaves SI alone, so this yields the SI given unless something intercepts the leaf.
UINT16 CpuidReadSi(UINT32 Eax, UINT32 Ebx, UINT16 Si);

void ReadIdtr(IA32_DESCRIPTOR *Idtr);

// A 32-bit OUT to the port in the low half of Edx, with Eax as the value and Ebx loaded too: the
// hardware debugger's trap reads the address in EAX, the count in EBX and the command in EDX.
void TrapOut32(UINT32 Eax, UINT32 Ebx, UINT32 Edx);

}  // namespace hw
