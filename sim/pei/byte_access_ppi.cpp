/*
 * Carries out byte reads and writes on the I2C buses for firmware code and keeps a record of them.
 * A call enters through a thunk, which finds the platform of the current machine and hands over to
 * its ByteAccess. There the transfer takes virtual time, injected failures are tried before the
 * device is looked for, and the outcome goes through Record to the log and the operation list.
 */
#include "sim/pei/byte_access_ppi.h"

#include <fmt/format.h>

#include "sim/machine/firmware_memory.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/pei_core.h"

namespace sim {

namespace {

// Address, register and data at 100 kHz.
constexpr uint64_t kByteTransferNs = 300000;

EFI_STATUS EFIAPI WriteByteThunk(const EFI_PEI_SERVICES **services, UINT8 bus, UINT8 device,
                                 UINT8 reg, UINT8 value) {
  Machine::Current().Step();
  // The return address is taken in the thunk itself; one call deeper it would point into the thunk
  // and not at the code that called the PPI.
  PeiCore::CheckServices(services, "byte-access PPI: WriteByte", __builtin_return_address(0));
  return BmcI2cPlatform::Of(Machine::Current()).byte_access.WriteByte(bus, device, reg, value);
}

EFI_STATUS EFIAPI ReadByteThunk(const EFI_PEI_SERVICES **services, UINT8 bus, UINT8 device,
                                UINT8 reg, UINT8 *value) {
  Machine::Current().Step();
  PeiCore::CheckServices(services, "byte-access PPI: ReadByte", __builtin_return_address(0));
  FirmwareOut(value, "ReadByte's value", __builtin_return_address(0));
  return BmcI2cPlatform::Of(Machine::Current()).byte_access.ReadByte(bus, device, reg, value);
}

}  // namespace

// The table holds bare function pointers and nothing that leads back to this object, which is why
// the thunks go through Machine::Current.
BYTE_ACCESS_PPI *ByteAccess::MakePpi() {
  auto *ppi = static_cast<BYTE_ACCESS_PPI *>(
      machine_.Memory().Allocate(sizeof(BYTE_ACCESS_PPI), LowMemory::kServiceTableTag));
  ppi->WriteByte = &WriteByteThunk;
  ppi->ReadByte = &ReadByteThunk;
  return ppi;
}

uint64_t ByteAccess::LatencyOf(uint8_t bus, uint8_t device) const {
  auto it = buses_.find(bus);
  // An unattached bus counts as zero latency: WriteByte asks for it even after Reach found no such
  // bus.
  return it == buses_.end() ? 0 : it->second->LatencyOf(device);
}

I2cDevice *ByteAccess::Reach(uint8_t bus, uint8_t device, Operation &op) const {
  auto it = buses_.find(bus);
  I2cDevice *found = it == buses_.end() ? nullptr : it->second->Find(device);
  // The two misses get different statuses. On success op is left alone, so the EFI_SUCCESS set by
  // the caller stands.
  if (it == buses_.end()) {
    op.status = EFI_INVALID_PARAMETER;
    op.note = "no such bus";
  } else if (!found) {
    op.status = EFI_DEVICE_ERROR;
    op.note = "no answer";
  }
  return found;
}

EFI_STATUS ByteAccess::Record(Operation op) {
  TraceEvent *e = log_.Add(op.ns, "byte-access", op.write ? "WriteByte" : "ReadByte",
                           "{} bus {} device 0x{:02X} register 0x{:02X} {} 0x{:02X}: {}{}{}{}",
                           op.write ? "write" : "read", op.bus, op.device, op.reg,
                           op.write ? "<-" : "->", op.value, StatusName(op.status),
                           op.note.empty() ? "" : " (", op.note, op.note.empty() ? "" : ")");
  // Without a trace event only the arguments are skipped; the operation is still kept below.
  if (e) {
    e->Arg("bus", op.bus)
        .HexArg("device", op.device, 2)
        .HexArg("register", op.reg, 2)
        .HexArg("value", op.value, 2)
        .Arg("status", StatusName(op.status));
    if (!op.note.empty()) e->Arg("note", op.note);
  }
  operations_.push_back(op);
  return op.status;
}

EFI_STATUS ByteAccess::WriteByte(uint8_t bus, uint8_t device, uint8_t reg, uint8_t value) {
  // The time is read before the clock advances, so the record carries the start of the transfer,
  // 300000 ns before its earliest end.
  Operation op{machine_.NowNs(), true, bus, device, reg, value, EFI_SUCCESS, ""};
  machine_.AdvanceNs(kByteTransferNs);
  FaultedCall fault(machine_.GetFaults(), "WriteByte");
  if (auto error = fault.Error()) {
    op.status = *error;
    op.note = "failure (injected)";
  } else if (fail_write_.count(device)) {
    op.status = EFI_DEVICE_ERROR;
    op.note = "write failure (injected)";
  } else if (I2cDevice *d = Reach(bus, device, op); d && !d->WriteRegister(reg, value)) {
    op.status = EFI_DEVICE_ERROR;
    op.note = "write refused";
  } else {
    // Also reached when Reach found nothing; op.status then already holds its error, and that is
    // what Finish is given.
    machine_.AdvanceNs(LatencyOf(bus, device));
    op.status = fault.Finish(op.status);
  }
  return Record(op);
}

EFI_STATUS ByteAccess::ReadByte(uint8_t bus, uint8_t device, uint8_t reg, uint8_t *value) {
  // A null pointer is turned away before the fault point, so such a call takes no transfer time
  // and leaves no record.
  if (!value) return EFI_INVALID_PARAMETER;
  Operation op{machine_.NowNs(), false, bus, device, reg, 0, EFI_SUCCESS, ""};
  machine_.AdvanceNs(kByteTransferNs);
  FaultedCall fault(machine_.GetFaults(), "ReadByte");
  if (auto error = fault.Error()) {
    op.status = *error;
    op.note = "failure (injected)";
  } else if (fail_read_.count(device)) {
    op.status = EFI_DEVICE_ERROR;
    op.note = "read failure (injected)";
  } else if (I2cDevice *d = Reach(bus, device, op)) {
    machine_.AdvanceNs(LatencyOf(bus, device));
    if (auto v = d->ReadRegister(reg)) {
      // The caller's byte is written only here. On the failing paths above and below it keeps its
      // old content, and the record shows 0.
      op.value = *v;
      *value = *v;
      op.status = fault.Finish(op.status);
    } else {
      op.status = EFI_DEVICE_ERROR;
      op.note = "read refused";
    }
  }
  return Record(op);
}

}  // namespace sim
