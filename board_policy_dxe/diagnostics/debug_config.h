// Build-time configuration of the debug output. These values are fixed when the driver is
// built and never written at run time; the debug build of the driver sets
// BOARD_DEBUG_PRINT_ENABLE to 1 to switch printing on.
#pragma once

#include "uefi/base.h"

#ifndef BOARD_DEBUG_PRINT_ENABLE
#define BOARD_DEBUG_PRINT_ENABLE 0
#endif

// Master switch of DebugPrint; also the enable of the port-redirect and serial channels, and
// the value 1 wants the HDT channel.
inline constexpr UINT8 DebugPrintEnable = BOARD_DEBUG_PRINT_ENABLE;
// 0 turns the HDT channel off whatever else holds.
inline constexpr UINT8 HdtChannelEnable = 1;
// I/O port of the port-redirect channel; the low 16 bits are used.
inline constexpr UINT64 RedirectPort = 0x80;
// Filter mask every channel starts from: bits 3, 10, 20, 21, 25, 27, 31, 40, 50 and 60.
inline constexpr UINT64 DebugPrintFilter = 0x100401008A300408ull;
// UART of the serial channel: an I/O port base up to 0xFFFF, a memory address above.
inline constexpr UINT64 SerialBase = 0x3F8;
