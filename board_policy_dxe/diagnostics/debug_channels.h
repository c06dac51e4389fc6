// The four debug channels and the routines behind them. Only the dispatcher reaches the
// channels (through DebugChannelTable); the routines are declared here so that they can be
// exercised one by one.
#pragma once

#include "diagnostics/debug_print.h"
#include "uefi/base.h"

extern const DEBUG_CHANNEL gPortRedirectChannel;
extern const DEBUG_CHANNEL gHdtChannel;
extern const DEBUG_CHANNEL gSerialChannel;
extern const DEBUG_CHANNEL gFixedComChannel;

// --- port-redirect channel ---

inline constexpr UINT32 kRedirectStartMarker = 0x5F535452;  // "_STR" from the top byte down
inline constexpr UINT32 kRedirectEndMarker = 0x5F454E44;    // "_END"

// The framed stream on Port: start marker, the bytes, end marker.
VOID RedirectWriteToPort(UINT16 Port, const CHAR8 *Text, UINTN Length);

// --- serial channel ---

inline constexpr UINTN kSerialReadyPolls = 2000;
inline constexpr UINT8 kLsrTransmitHoldingEmpty = 0x20;
inline constexpr UINT8 kLsrTransmitterEmpty = 0x40;

// One byte to the UART of the build's SerialBase; FALSE when it never became ready.
BOOLEAN SerialWriteByte(CHAR8 Byte);
// The same for the UART at Base: I/O ports up to 0xFFFF, memory-mapped with a 4-byte register
// stride above.
BOOLEAN SerialWriteByteAt(UINT64 Base, CHAR8 Byte);
// The serial channel's text output to the UART at Base, a carriage return before every line feed.
VOID SerialWriteTextAt(UINT64 Base, const CHAR8 *Text, UINTN Length);

// --- fixed COM channel ---

inline constexpr UINT16 kComTransmitPort = 0x3F8;
inline constexpr UINT16 kComLineStatusPort = 0x3FD;
inline constexpr UINTN kComStatusPolls = 65535;
inline constexpr UINTN kComBurstBytes = 16;

// Sends Length bytes in bursts that fill the 16-byte transmit FIFO once the transmitter is
// empty. Returns Length, or 0 for a null text, a drain (Length 0) or a time-out.
UINTN ComWrite(const CHAR8 *Text, UINTN Length);

// --- HDT channel ---

inline constexpr UINT16 kHdtTrapPort = 0x99CC;
inline constexpr UINT32 kHdtTrapCommand = 0xC0BF99CC;  // port in the low half
inline constexpr UINT16 kHdtMessagePort = 0xFFED;
inline constexpr UINT32 kHdtBufferId = 0xA014;
inline constexpr UINT32 kHdtBufferSignature = 0xDB1099CC;
inline constexpr UINT32 kMsrHdtControl = 0xC001100A;
inline constexpr UINT64 kHdtDr7 = 0x02000420;  // G2, R/W2 = I/O, LEN2 = 1 byte, bit 10
inline constexpr UINTN kCr4DebuggingExtensions = 0x8;

// Offsets in the HDT buffer's data.
inline constexpr UINTN kHdtSignatureOffset = 0x00;
inline constexpr UINTN kHdtCapacityOffset = 0x06;
inline constexpr UINTN kHdtFillCountOffset = 0x08;
inline constexpr UINTN kHdtOutputOnOffset = 0x0A;
inline constexpr UINTN kHdtAccumulateOffset = 0x12;
inline constexpr UINTN kHdtFilterMaskOffset = 0x18;
inline constexpr UINTN kHdtTextAreaOffset = 0x201;

// The enable rule with both configuration values given.
BOOLEAN HdtIsEnabledWith(UINT8 HdtEnable, UINT8 PrintEnable);
// Arms the channel with both configuration values given.
VOID HdtInitWith(UINT8 HdtEnable, UINT8 PrintEnable);
BOOLEAN HdtArmed();
// The HDT buffer's data, or FALSE when DR3 is 0, no buffer 0xA014 exists, its signature is
// foreign, or it lies where a 32-bit trap address cannot reach.
BOOLEAN HdtFindBuffer(UINT8 **Buffer);
// The 32-bit output to the trap port with the address in EAX and the count in EBX. A range
// that does not lie wholly below 4 GiB is not trapped: the debugger would read the wrong bytes.
VOID HdtTrap(UINT32 Command, const VOID *Address, UINTN Count);
// Collects the text in the buffer's text area, trapping when the area is full.
VOID HdtBufferedWrite(const CHAR8 *Text, UINTN Length, UINT8 *Buffer);
