// Requests to the BMC through the IPMI transport PPI, shared by the readiness exchange and the
// register programming.
#pragma once

#include "uefi/board_services.h"

// IPMI Master Write-Read: Application network function, LUN 0.
inline constexpr UINT8 kIpmiNetFnApp = 0x06;
inline constexpr UINT8 kIpmiLun = 0x00;
inline constexpr UINT8 kIpmiCmdMasterWriteRead = 0x52;

// Room for the longest answer the module asks for, completion code included.
inline constexpr UINT8 kBmcResponseCapacity = 10;

// Sends one Master Write-Read request and returns the transport's status; *ResponseSize holds
// the number of bytes received afterwards. The response bytes themselves are not examined.
EFI_STATUS SendMasterWriteRead(IPMI_TRANSPORT_PPI *Ipmi, UINT8 *Request, UINT32 RequestSize,
                               UINT8 *ResponseSize);
