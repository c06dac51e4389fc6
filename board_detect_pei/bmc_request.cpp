#include "bmc_request.h"

EFI_STATUS SendMasterWriteRead(IPMI_TRANSPORT_PPI *Ipmi, UINT8 *Request, UINT32 RequestSize,
                               UINT8 *ResponseSize) {
  UINT8 response[kBmcResponseCapacity];
  // The size is in and out: announce the full capacity on every request. Passing on what the
  // previous request left (0 after an error or an empty answer) would make a transport that
  // honours the announced size refuse every later answer.
  *ResponseSize = kBmcResponseCapacity;
  return Ipmi->SendCommand(Ipmi, kIpmiNetFnApp, kIpmiLun, kIpmiCmdMasterWriteRead, Request,
                           RequestSize, response, ResponseSize);
}
