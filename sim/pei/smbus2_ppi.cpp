/*
 * Gives firmware an SMBus Execute entry that records what was asked without driving a device. The
 * entry looks up the current machine's instance, checks the interface pointer and the caller's
 * memory, and passes the call on. Execute keeps the bytes of a write, lets the fault settings
 * decide the status, spends the transfer time and enters the call in the operation log, the trace
 * and its own list. It writes neither the caller's length nor its buffer.
 */
#include "sim/pei/smbus2_ppi.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>

#include "sim/machine/firmware_context.h"
#include "sim/machine/firmware_memory.h"
#include "sim/pei/bmc_i2c_platform.h"

namespace sim {

namespace {

constexpr uint64_t kTransferNs = 300000;

EFI_STATUS EFIAPI ExecuteThunk(const EFI_PEI_SMBUS2_PPI *This, EFI_SMBUS_DEVICE_ADDRESS address,
                               EFI_SMBUS_DEVICE_COMMAND command, EFI_SMBUS_OPERATION operation,
                               BOOLEAN pec, UINTN *length, VOID *buffer) {
  Smbus2 &smbus = BmcI2cPlatform::Of(Machine::Current()).smbus;
  // Has to be read in the thunk, where level 0 is still the firmware's call site.
  const void *caller = __builtin_return_address(0);
  smbus.CheckThis(This, caller);
  // The model reads the length, and at most 32 bytes of the buffer of a write.
  if (FirmwareIn(length, "Execute's length", caller))
    FirmwareIn(static_cast<const uint8_t *>(buffer), "Execute's buffer", caller,
               *length < 32 ? *length : 32);
  return smbus.Execute(address, command, operation, pec, length, buffer);
}

const char *OperationName(EFI_SMBUS_OPERATION operation) {
  // The names follow the order of the enum's values, since the operation is the index; a value
  // past the last one gets the fallback text instead of a read beyond the table.
  static const char *const names[] = {"quick read",  "quick write",  "receive byte",
                                      "send byte",   "read byte",    "write byte",
                                      "read word",   "write word",   "read block",
                                      "write block", "process call", "block process call"};
  return operation <= EfiSmbusBWBRProcessCall ? names[operation] : "unknown operation";
}

// Picks the operations whose buffer is copied into the record; for the rest the data stays empty
// and the log shows [].
bool IsWrite(EFI_SMBUS_OPERATION operation) {
  return operation == EfiSmbusSendByte || operation == EfiSmbusWriteByte ||
         operation == EfiSmbusWriteWord || operation == EfiSmbusWriteBlock;
}

}  // namespace

EFI_PEI_SMBUS2_PPI *Smbus2::MakePpi() {
  auto *ppi = static_cast<EFI_PEI_SMBUS2_PPI *>(
      machine_.Memory().Allocate(sizeof(EFI_PEI_SMBUS2_PPI), LowMemory::kServiceTableTag));
  ppi->Execute = &ExecuteThunk;
  ppi->Identifier = gEfiPeiSmbus2PpiGuid;
  // Execute is accepted only through an address kept here.
  ppis_.push_back(ppi);
  return ppi;
}

void Smbus2::CheckThis(const EFI_PEI_SMBUS2_PPI *This, const void *caller) const {
  machine_.Step();
  if (std::find(ppis_.begin(), ppis_.end(), This) == ppis_.end())
    FirmwareContext::ModelFault(caller,
                                "SMBus PPI: Execute called with This 0x{:X}, not its interface",
                                reinterpret_cast<uintptr_t>(This));
}

EFI_STATUS Smbus2::Execute(EFI_SMBUS_DEVICE_ADDRESS address, EFI_SMBUS_DEVICE_COMMAND command,
                           EFI_SMBUS_OPERATION operation, BOOLEAN pec, UINTN *length,
                           VOID *buffer) {
  // The start time is taken before any time is spent, and a null length is recorded as 0.
  Execution e{machine_.NowNs(),
              static_cast<uint8_t>(address.SmbusDeviceAddress),
              command,
              operation,
              pec != 0,
              length ? *length : 0,
              {}};
  if (IsWrite(operation) && length && buffer) {
    const auto *bytes = static_cast<const uint8_t *>(buffer);
    // The limit matches the range the thunk checked, so the two must change together. Only the
    // bytes are cut: a block write of 40 is recorded with length 40 and 32 bytes of data.
    e.data.assign(bytes, bytes + (*length < 32 ? *length : 32));
  }
  FaultedCall fault(machine_.GetFaults(), "SmbusExecute");
  e.status = fault.Finish(EFI_SUCCESS);
  bool injected = fault.Injected();
  // An injected error skips the transfer time, while a call without one takes 300000 ns.
  if (!fault.Error()) machine_.AdvanceNs(kTransferNs);
  // The bytes as text, for the log's line and the trace, when either keeps them.
  std::string data;
  if (machine_.describes || machine_.GetTrace().Keeps(TraceCategory::kI2c))
    data = fmt::format("{:02X}", fmt::join(e.data, " "));
  // The log measures the span from e.ns to the present, so this has to come after the time step.
  TraceEvent *traced =
      log_.Add(e.ns, "smbus2", "Execute",
               "Execute device 0x{:02X} command 0x{:02X} {}{} length {} data [{}]{}", e.address,
               e.command, OperationName(operation), e.pec ? " with PEC" : "", e.length, data,
               injected ? ": " + StatusName(e.status) + " (injected)" : "");
  if (traced) {
    traced->HexArg("device", e.address, 2)
        .HexArg("command", e.command, 2)
        .Arg("operation", OperationName(operation))
        .Arg("pec", e.pec)
        .Arg("length", e.length)
        .Arg("data", data)
        .Arg("status", StatusName(e.status) + (injected ? " (injected)" : ""));
  }
  EFI_STATUS status = e.status;
  executions_.push_back(std::move(e));
  return status;
}

}  // namespace sim
