// The BMC as the host's IPMI requests reach it. It answers nothing until it has received a
// given number of requests and a given virtual time has passed since power-on (or never), then
// serves Master Write-Read (Application network function 0x06, command 0x52) on its private I2C
// buses.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/devices/i2c_bus.h"

namespace sim {

class Bmc {
 public:
  struct Answer {
    bool ready = false;  // false: the BMC did not answer at all
    uint8_t completion_code = 0;
    std::vector<uint8_t> data;
    std::string note;         // what the request did, for the report
    uint64_t latency_ns = 0;  // what the devices the request reached took on top
  };

  // ready_after: requests that go unanswered first; ready_at_ns: the virtual time before which
  // nothing is answered; never_ready: no request is ever answered.
  Bmc(unsigned ready_after, bool never_ready, uint64_t ready_at_ns = 0)
      : ready_after_(ready_after), never_ready_(never_ready), ready_at_ns_(ready_at_ns) {}

  void AttachPrivateBus(uint8_t bus_id, I2cBus &bus) { private_buses_[bus_id] = &bus; }
  // describe: whether the answer carries its note (a run that reports and traces nothing
  // leaves it out).
  Answer Handle(uint8_t netfn, uint8_t lun, uint8_t command, const std::vector<uint8_t> &request,
                uint64_t now_ns, bool describe);

  unsigned Received() const { return received_; }
  // Requests it answered at all (once ready), whatever the answer.
  unsigned Answered() const { return answered_; }
  bool Ready(uint64_t now_ns) const {
    return !never_ready_ && received_ >= ready_after_ && now_ns >= ready_at_ns_;
  }

 private:
  Answer MasterWriteRead(const std::vector<uint8_t> &request, bool describe);

  unsigned ready_after_;
  bool never_ready_;
  uint64_t ready_at_ns_;
  unsigned received_ = 0;
  unsigned answered_ = 0;
  std::map<uint8_t, I2cBus *> private_buses_;
};

// IPMI completion codes the BMC answers with.
inline constexpr uint8_t kIpmiCompletionOk = 0x00;
inline constexpr uint8_t kIpmiNakOnWrite = 0x83;
inline constexpr uint8_t kIpmiInvalidCommand = 0xC1;
inline constexpr uint8_t kIpmiRequestLengthInvalid = 0xC7;
inline constexpr uint8_t kIpmiInvalidDataField = 0xCC;

}  // namespace sim
