#include "sim/devices/bmc.h"

#include <fmt/format.h>

#include <iterator>

namespace sim {

namespace {
constexpr uint8_t kNetFnApp = 0x06;
constexpr uint8_t kCmdMasterWriteRead = 0x52;

Bmc::Answer Fail(uint8_t code, std::string note) {
  return {true, code, {}, std::move(note)};
}
}  // namespace

Bmc::Answer Bmc::Handle(uint8_t netfn, uint8_t lun, uint8_t command,
                        const std::vector<uint8_t> &request, uint64_t now_ns, bool describe) {
  bool was_ready = Ready(now_ns);
  ++received_;
  if (!was_ready) return {false, 0, {}, "BMC not ready"};
  ++answered_;
  if (netfn != kNetFnApp || command != kCmdMasterWriteRead || lun != 0)
    return Fail(kIpmiInvalidCommand, "command not served");
  return MasterWriteRead(request, describe);
}

// Request: bus byte (bit 0 private, bits 3..1 bus ID, bits 7..4 channel), 8-bit slave address,
// read count, then the bytes to write. Written bytes address the device like a register file:
// the first selects the register, the others go to it and the following ones; reading goes on
// from there (from register 0 when nothing is written).
Bmc::Answer Bmc::MasterWriteRead(const std::vector<uint8_t> &request, bool describe) {
  if (request.size() < 3) return Fail(kIpmiRequestLengthInvalid, "request shorter than 3 bytes");
  uint8_t bus_byte = request[0];
  uint8_t bus_id = (bus_byte >> 1) & 0x07;
  auto bus = private_buses_.find(bus_id);
  if (!(bus_byte & 0x01) || bus == private_buses_.end())
    return Fail(kIpmiInvalidDataField, fmt::format("no bus 0x{:02X}", bus_byte));
  uint8_t slave = request[1];
  // What the request did, step by step, when the note is kept.
  std::string note;
  auto say = [&]<typename... A>(fmt::format_string<A...> text, A &&...args) {
    if (describe) fmt::format_to(std::back_inserter(note), text, std::forward<A>(args)...);
  };
  say("private bus {} device 0x{:02X}", bus_id, slave);
  I2cDevice *device = bus->second->Find(slave >> 1);
  if (!device) {
    say(": no answer");
    return Fail(kIpmiNakOnWrite, std::move(note));
  }
  uint64_t latency_ns = bus->second->LatencyOf(slave >> 1);

  unsigned read_count = request[2];
  const uint8_t *writes = request.data() + 3;
  size_t write_count = request.size() - 3;
  uint8_t pointer = write_count == 0 ? 0 : writes[0];
  for (size_t i = 1; i < write_count; ++i, ++pointer) {
    if (!device->WriteRegister(pointer, writes[i])) {
      say(": register 0x{:02X} refused", pointer);
      return Fail(kIpmiNakOnWrite, std::move(note));
    }
    say(": register 0x{:02X} <- 0x{:02X}", pointer, writes[i]);
  }
  Answer answer{true, kIpmiCompletionOk, {}, "", latency_ns};
  for (unsigned i = 0; i < read_count; ++i, ++pointer) {
    auto value = device->ReadRegister(pointer);
    if (!value) {
      say(": register 0x{:02X} unreadable", pointer);
      return Fail(kIpmiNakOnWrite, std::move(note));
    }
    answer.data.push_back(*value);
    say(": register 0x{:02X} -> 0x{:02X}", pointer, *value);
  }
  answer.note = std::move(note);
  return answer;
}

}  // namespace sim
