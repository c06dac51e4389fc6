// Port and memory access with the width chosen at run time by a width code, so that one channel
// can drive a port-mapped or a memory-mapped UART through the same path; and one-instruction
// accessors for the model-specific, control and debug registers the debug channels program.
#pragma once

#include "uefi/base.h"

// Width codes: 1, 2, 3 and their 0x8x twins give 8, 16 and 32 bits; anything else raises
// AssertHalt with the routine's halt code and no access takes place.
inline constexpr UINT32 kAccessWidth8 = 1;
inline constexpr UINT32 kAccessWidth16 = 2;
inline constexpr UINT32 kAccessWidth32 = 3;
inline constexpr UINT32 kAccessWidth8Alt = 0x81;
inline constexpr UINT32 kAccessWidth16Alt = 0x82;
inline constexpr UINT32 kAccessWidth32Alt = 0x83;

// The value passes through memory at Value, at any alignment, in exactly the width of the access.
void PortRead(UINT32 Width, UINT16 Port, VOID *Value);
void PortWrite(UINT32 Width, UINT16 Port, const VOID *Value);
// One access of exactly the width at Address, never split or merged (memory-mapped registers).
void MemRead(UINT32 Width, UINTN Address, VOID *Value);
void MemWrite(UINT32 Width, UINTN Address, const VOID *Value);

UINT64 ReadMsr(UINT32 Index);
// Reads the MSR, ORs OrData in, writes the result back and returns it.
UINT64 OrMsr(UINT32 Index, UINT64 OrData);
UINT64 ReadDr2();
UINT64 WriteDr2(UINT64 Value);  // returns Value
UINT64 ReadDr3();
UINT64 ReadDr7();
UINT64 WriteDr7(UINT64 Value);  // returns Value
UINT64 ReadCr4();
UINT64 WriteCr4(UINT64 Value);  // returns Value
