#include "sim/devices/bmc.h"

#include <fmt/format.h>

namespace sim {

namespace {
constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kCmdMasterWriteRead = 0x52;

Bmc::Answer Fail(uint8_t code, std::string note) {
  return {true, code, {}, std::move(note)};
}
}  // namespace

Bmc::Answer Bmc::Handle(uint8_t netfn, uint8_t lun, uint8_t command,
                        const std::vector<uint8_t> &request, uint64_t now_ns) {
  bool was_ready = Ready(now_ns);
  ++received_;
  if (!was_ready) return {false, 0, {}, "BMC not ready"};
  ++answered_;
  if (netfn != kNetFnApp || command != kCmdMasterWriteRead || lun != 0)
    return Fail(kIpmiInvalidCommand, "command not served");
  return MasterWriteRead(request);
}

// Request: bus byte (bit 0 private, bits 3..1 bus ID, bits 7..4 channel), 8-bit slave address,
// read count, then the bytes to write. Written bytes address the device like a register file:
// the first selects the register, the others go to it and the following ones; reading goes on
// from there (from register 0 when nothing is written).
Bmc::Answer Bmc::MasterWriteRead(const std::vector<uint8_t> &request) {
  if (request.size() < 3) return Fail(kIpmiRequestLengthInvalid, "request shorter than 3 bytes");
  uint8_t bus_byte = request[0];
  uint8_t bus_id = (bus_byte >> 1) & 0x07;
  auto bus = private_buses_.find(bus_id);
  if (!(bus_byte & 0x01) || bus == private_buses_.end())
    return Fail(kIpmiInvalidDataField, fmt::format("no bus 0x{:02X}", bus_byte));
  uint8_t slave = request[1];
  std::string where = fmt::format("private bus {} device 0x{:02X}", bus_id, slave);
  I2cDevice *device = bus->second->Find(slave >> 1);
  if (!device) return Fail(kIpmiNakOnWrite, where + ": no answer");
  uint64_t latency_ns = bus->second->LatencyOf(slave >> 1);

  unsigned read_count = request[2];
  std::vector<uint8_t> writes(request.begin() + 3, request.end());
  uint8_t pointer = writes.empty() ? 0 : writes[0];
  std::string note = where;
  for (size_t i = 1; i < writes.size(); ++i, ++pointer) {
    if (!device->WriteRegister(pointer, writes[i]))
      return Fail(kIpmiNakOnWrite, note + fmt::format(": register 0x{:02X} refused", pointer));
    note += fmt::format(": register 0x{:02X} <- 0x{:02X}", pointer, writes[i]);
  }
  Answer answer{true, kIpmiCompletionOk, {}, "", latency_ns};
  for (unsigned i = 0; i < read_count; ++i, ++pointer) {
    auto value = device->ReadRegister(pointer);
    if (!value)
      return Fail(kIpmiNakOnWrite, note + fmt::format(": register 0x{:02X} unreadable", pointer));
    answer.data.push_back(*value);
    note += fmt::format(": register 0x{:02X} -> 0x{:02X}", pointer, *value);
  }
  answer.note = note;
  return answer;
}

}  // namespace sim
