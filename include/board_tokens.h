// Configuration token numbers (dynamic PCD entries) through which the two modules meet.
#pragma once

enum BoardToken : unsigned {
  kTokenLan1RootPort = 1,      // 32-bit root-port token value of LAN port 1
  kTokenLanFunctionSelect = 3,  // 8-bit: function numbers of LAN ports 2..4, VPD keyword
  kTokenBoardConfig = 4,        // 8-bit: board input byte A's low nibble, bit order reversed
  kTokenChannel2Option = 442,   // 8-bit: board input byte B bits 7..6
  kTokenChannel4Option = 443,   // 8-bit: A bit 5 as bit 0, A bit 4 as bit 1
  kTokenBoardOption = 445,      // 8-bit: any value but 1 suppresses question 1779
  kTokenRiserConfig = 446,      // 8-bit: B AND 0x07
  kTokenSlotConfig = 447,       // 8-bit: (B >> 3) AND 0x07; 3 adds the M.2 slot record
  kTokenLan2RootPort = 449,     // 32-bit root-port token values of LAN ports 2, 3, 4
  kTokenLan3RootPort = 450,
  kTokenLan4RootPort = 451,
  kTokenSetupOption = 501,      // 64-bit: 0xFF when Setup byte 4062 is non-zero
  kTokenS3PrivateData = 584,    // 64-bit: address of the S3 save kit's private record
  kTokenS3CommBuffer = 585,     // 64-bit: address of the buffer for the S3 close message
};
