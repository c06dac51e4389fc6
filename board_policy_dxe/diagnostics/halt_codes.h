// Halt codes raised through AssertHalt, one per call site. The upper 16 bits name the component
// (0x0001 width-coded access, 0x0007 heap-buffer handover, 0x0009 the S3 save kit); the lower 16
// bits tell its call sites apart. A person reading the POST-code display looks these up.
#pragma once

#include "uefi/base.h"

// Width-coded port and memory access: a width code other than 1, 2, 3, 0x81, 0x82, 0x83.
inline constexpr UINT32 kHaltPortReadWidth = 0x10133;
inline constexpr UINT32 kHaltPortWriteWidth = 0x10170;
inline constexpr UINT32 kHaltMemReadWidth = 0x10314;
inline constexpr UINT32 kHaltMemWriteWidth = 0x10355;

// Heap-buffer handover.
inline constexpr UINT32 kHaltHeapRuntimePoolAllocation = 0x70177;
inline constexpr UINT32 kHaltHeapBootPoolAllocation = 0x70180;
inline constexpr UINT32 kHaltHeapListInstall = 0x70268;

// S3 save kit: ready-to-boot close step.
inline constexpr UINT32 kHaltS3TableSignature = 0x90672;
inline constexpr UINT32 kHaltS3TableBoundary = 0x90677;
inline constexpr UINT32 kHaltS3NoCommunicationBuffer = 0x90821;
inline constexpr UINT32 kHaltS3NoSmmCommunication = 0x90835;
// S3 save kit: constructor.
inline constexpr UINT32 kHaltS3MmioConfigDisabled = 0x90869;
inline constexpr UINT32 kHaltS3PrivateDataAllocation = 0x90875;
inline constexpr UINT32 kHaltS3BootScriptLockEvent = 0x90898;
inline constexpr UINT32 kHaltS3CloseTableEvent = 0x90915;
