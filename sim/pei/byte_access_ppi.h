// The byte-access PPI: byte reads and writes on the board's I2C buses by bus number. Reads and
// writes of chosen devices can be made to fail.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sim/devices/i2c_bus.h"
#include "sim/machine/machine.h"
#include "sim/pei/operation_log.h"
#include "uefi/board_services.h"

namespace sim {

class ByteAccess {
 public:
  struct Operation {
    uint64_t ns;
    bool write;
    uint8_t bus;
    uint8_t device;  // 7-bit
    uint8_t reg;
    uint8_t value;  // written, or read back
    EFI_STATUS status;
    std::string note;
  };

  ByteAccess(Machine &machine, OperationLog &log, const std::set<uint8_t> &fail_read,
             const std::set<uint8_t> &fail_write)
      : machine_(machine), log_(log), fail_read_(fail_read), fail_write_(fail_write) {}
  void AttachBus(uint8_t number, I2cBus &bus) { buses_[number] = &bus; }

  EFI_STATUS WriteByte(uint8_t bus, uint8_t device, uint8_t reg, uint8_t value);
  EFI_STATUS ReadByte(uint8_t bus, uint8_t device, uint8_t reg, uint8_t *value);
  const std::vector<Operation> &Operations() const { return operations_; }

  BYTE_ACCESS_PPI *MakePpi();

 private:
  I2cDevice *Reach(uint8_t bus, uint8_t device, Operation &op) const;
  uint64_t LatencyOf(uint8_t bus, uint8_t device) const;
  EFI_STATUS Record(Operation op);

  Machine &machine_;
  OperationLog &log_;
  const std::set<uint8_t> &fail_read_;
  const std::set<uint8_t> &fail_write_;
  std::map<uint8_t, I2cBus *> buses_;
  std::vector<Operation> operations_;
};

}  // namespace sim
