// MAC addresses of the onboard network controllers, taken from wherever each chip keeps its
// address: BAR 0 registers, extended configuration bytes or Vital Product Data keywords.
#pragma once

#include "uefi/base.h"

// Time limit of one VPD read: the completion flag is polled right away and then after each
// pause of kVpdPollIntervalUs, at most kVpdPollLimit times in all (125 ms of pauses, what slow
// parts are given elsewhere too).
constexpr UINT32 kVpdPollIntervalUs = 10;
constexpr UINT32 kVpdPollLimit = 12501;

// The part of the VPD that is searched for address keywords.
constexpr UINT32 kVpdImageSize = 256;

// Appends the address of the function (PCI address) to the list whose count byte is given,
// when the function answers. PortIndex is the LAN port, 1 to 4.
UINT8 StoreLanMac(UINT8 PortIndex, UINT16 Function, UINT8 *Count);

// Overwrites the six entry bytes with address number Keyword (1 to 4: keywords V2 to V5) of the
// function's VPD, when the VPD can be read completely and holds that address; otherwise leaves
// the entry alone. The caller has seen the function answer: the function's ID is not read again
// here (a function that does not answer has no capability list; its walk ends only at the limit).
void ReadVpdMac(UINT16 Function, UINT16 Keyword, UINT8 *Entry);

// Twelve hex characters from Text + Position -> six bytes. '0'..'9' and 'A'..'F' are digits;
// any other character stands for its own code.
void HexToBytes(UINT8 *Output, const UINT8 *Text, UINT32 Position);
