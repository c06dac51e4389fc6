// PCIe topology probes: where the board's root ports sit now that bus numbers are assigned, what
// lies below a bridge, and where a function keeps its Vital Product Data capability. Plain
// configuration reads and writes; no firmware service, no allocation, no state.
#pragma once

#include "common/pci_config.h"

// A capability walk gives up after this many capabilities: 48 dword-aligned capabilities fit
// between 0x40 and 0xFF, so a longer walk is going round in circles.
constexpr UINT32 kMaxCapabilities = 48;

// Root-port token (root-complex index in bits 15..13, bus offset in 12..8, device/function in
// 7..0) -> the port's PCI address. The bus is 0 when the offset reaches past the complex's last
// bus.
UINT16 TranslateRootPortToken(UINT32 Value);

// The highest bus in secondary+1 .. subordinate whose device 0 function 0 answers, or the
// secondary bus when none does (the secondary bus itself is not probed).
UINT8 FindDeepestPresentBus(UINT16 Bridge);

// The lowest bus in secondary .. subordinate whose device 0 function 0 is a network controller;
// 0xFF when there is none or the bridge does not answer.
UINT8 FindNetworkBus(UINT16 Bridge);

// The configuration offset of the function's VPD capability (ID 0x03), walked through the legacy
// configuration ports from Start (0x34: the capabilities pointer); 0 when there is none.
UINT8 FindVpdCapability(UINT16 Function, UINT8 Start);
