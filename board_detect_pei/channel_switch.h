// The channel switch on board bus 5 and the two board input devices behind it. The module
// reaches the switch two ways: directly through the byte-access PPI, and as the BMC's Master
// Write-Read and the channel services address it.
#pragma once

#include "uefi/base.h"

// Through the byte-access PPI: the switch at 0x71 on bus 5. The input devices 0x39 (byte A) and
// 0x3A (byte B) answer only while the switch selects channel 0x10; all three use register 0x00.
inline constexpr UINT8 kBoardInputBus = 5;
inline constexpr UINT8 kChannelSwitch = 0x71;
inline constexpr UINT8 kBoardInputChannel = 0x10;
inline constexpr UINT8 kNoChannel = 0x00;
inline constexpr UINT8 kBoardInputA = 0x39;
inline constexpr UINT8 kBoardInputB = 0x3A;
inline constexpr UINT8 kRegister0 = 0x00;

// The same switch on the BMC's side: private bus ID 2, 8-bit slave address 0xE2.
inline constexpr UINT8 kSwitchBusByte = 0x05;
inline constexpr UINT8 kSwitchSlaveAddress = 0xE2;
