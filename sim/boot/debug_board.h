// The board's side of the debug output and the S3 save kit: the serial console UART, the
// redirect-port capture, the HDT debugger, the S3 save table of another module and the SMM
// Communication protocol.
#pragma once

namespace sim {

class Boot;

// At power-on: the devices, the debug registers the debugger preset, token 585's buffer.
void AttachDebugDevices(Boot &boot);
// Before the driver's entry: the SMM Communication protocol.
void InstallSmmCommunication(Boot &boot);
// After the driver's entry, before ready-to-boot: another module's save operations build the
// S3 save table and record it in the kit's private record.
void BuildS3SaveTable(Boot &boot);

}  // namespace sim
