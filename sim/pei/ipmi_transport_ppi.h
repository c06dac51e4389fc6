// The IPMI transport PPI: carries requests to the BMC and its answers back. What it counts into
// the response size (with or without the completion code) is the board's choice. It honours
// the capacity announced in the response size: an answer that does not fit is not delivered.
#pragma once

#include <cstdint>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include "sim/boardfile/board_config.h"
#include "sim/devices/bmc.h"
#include "sim/machine/machine.h"
#include "uefi/board_services.h"

namespace sim {

class IpmiTransport {
 public:
  struct Exchange {
    unsigned number;  // 1-based, every request handed to the transport
    uint64_t start_ns;
    uint64_t end_ns;
    uint8_t netfn;
    uint8_t lun;
    uint8_t command;
    std::vector<uint8_t> request;
    unsigned capacity;  // the response size as announced
    EFI_STATUS status;
    std::vector<uint8_t> response;  // bytes delivered
    unsigned size;                  // the response size as returned
    std::string note;
  };

  IpmiTransport(Machine &machine, Bmc &bmc, const BoardConfig::Bmc &settings);

  EFI_STATUS SendCommand(uint8_t netfn, uint8_t lun, uint8_t command, const uint8_t *request,
                         uint32_t request_size, uint8_t *response, uint8_t *response_size);
  const std::vector<Exchange> &Exchanges() const { return exchanges_; }
  // Called after every exchange, for tests that change the board between requests.
  std::function<void(const Exchange &)> after_exchange;
  // Called before an answer is handed back, for fuzz targets that answer with any status and
  // size: the bytes it leaves in response are delivered up to the announced capacity, and size
  // is the response size reported, whatever was delivered.
  std::function<void(Exchange &)> reshape;

  // A PPI table in firmware memory whose calls reach the transport of the active boot.
  IPMI_TRANSPORT_PPI *MakePpi();
  // Fails the boot when This is not one of the PPIs this transport made.
  void CheckThis(const IPMI_TRANSPORT_PPI *This, const void *caller) const;

 private:
  void Deliver(const Bmc::Answer &answer, Exchange &x);
  void TraceExchange(const Exchange &x);

  Machine &machine_;
  Bmc &bmc_;
  const BoardConfig::Bmc &settings_;
  std::vector<Exchange> exchanges_;
  std::vector<const IPMI_TRANSPORT_PPI *> ppis_;
};

}  // namespace sim
