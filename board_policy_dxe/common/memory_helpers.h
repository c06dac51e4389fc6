// Byte-buffer helpers of the driver. Each returns its first argument; a length of 0 does nothing.
#pragma once

#include "uefi/base.h"

// Sets Length bytes to zero, eight at a time and then the rest.
VOID *ZeroFill(VOID *Buffer, UINTN Length);

// Copies Length bytes forwards, eight at a time and then the rest, except when the source lies
// below the destination and the two overlap: then backwards, one byte at a time from the last,
// so that no source byte is overwritten before it has been read.
VOID *CopyBytes(VOID *Destination, const VOID *Source, UINTN Length);

// Sets Length bytes to the low byte of Value.
VOID *FillBytes(VOID *Buffer, UINTN Length, UINTN Value);
