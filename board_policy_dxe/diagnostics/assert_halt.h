// The driver's response to a failed check that must hold: the halt code goes to the POST-code
// port and the boot stops in a loop that keeps showing it.
#pragma once

#include "diagnostics/halt_codes.h"
#include "uefi/base.h"

// POST-code port and the port that carries the halt marker.
inline constexpr UINT16 kPostCodePort = 0x80;
inline constexpr UINT16 kHaltMarkerPort = 0xE0;
inline constexpr UINT16 kHaltMarker = 0xDEAD;

// CPUID leaf of the halt probe (EAX, EBX); SI is 0 before the instruction.
inline constexpr UINT32 kHaltProbeLeaf = 0xBACCD00B;
inline constexpr UINT32 kHaltProbeSubLeaf = 2;

// Writes the marker and Code, then loops forever showing Code as six frames on the POST-code
// port, each held 2.5 s. Returns (FALSE) only when HaltProbe yields non-zero; callers then go on
// with their ordinary error path.
BOOLEAN AssertHalt(UINT32 Code);

// SI after CPUID with the probe leaf. A processor leaves SI alone, so on hardware this is 0; an
// environment that intercepts the leaf can answer non-zero to let AssertHalt return.
UINT16 HaltProbe();
