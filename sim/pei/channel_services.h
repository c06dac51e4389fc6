// The platform's channel services, reached through two PPIs: channel settings (binds switch
// channels to configuration tokens and fills settings blocks) and channel programming (programs
// one channel from a block). Every call is recorded with its arguments; programming reads the
// token bound to its channel through the PCD PPI, so it sees whatever the token holds then.
#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/machine.h"
#include "sim/pcd/token_store.h"
#include "sim/pei/operation_log.h"
#include "uefi/board_services.h"

namespace sim {

class ChannelServices {
 public:
  // A settings block holds five entries of twelve bytes.
  static constexpr size_t kBlockSize = 60;
  static constexpr size_t kEntrySize = 12;

  struct Call {
    uint64_t ns;
    std::string operation;  // "BindChannel", "FillSettings", "ProgramChannel"
    uint8_t bus = 0;
    uint8_t switch_address = 0;
    uint8_t channel_mask = 0;
    uint32_t token = 0;  // bound (BindChannel) or read (ProgramChannel); 0: none
    unsigned block = 0;  // ProgramChannel: which filled block (1..3); 0: none of them
    uint64_t count = 0;
    uint8_t token_value = 0;
    bool token_written = false;  // the token had been written in this boot when it was read
  };

  ChannelServices(Machine &machine, OperationLog &log, TokenStore &tokens)
      : machine_(machine), log_(log), tokens_(tokens) {}

  EFI_STATUS BindChannel(uint8_t bus, uint8_t switch_address, uint8_t channel_mask, uint64_t token);
  EFI_STATUS FillSettings(void *first, void *second, void *third);
  EFI_STATUS ProgramChannel(uint8_t bus, uint8_t switch_address, uint8_t channel_mask, void *block,
                            uint64_t count);
  const std::vector<Call> &Calls() const { return calls_; }

  CHANNEL_SETTINGS_PPI *MakeSettingsPpi();
  CHANNEL_PROGRAMMING_PPI *MakeProgrammingPpi();

 private:
  void Record(Call call, TraceEvent *traced);
  // The injected status of this call of the service, if any; failures are logged here.
  // One call of a service as a fault point; an injected failure is logged.
  FaultedCall Enter(const char *service);

  Machine &machine_;
  OperationLog &log_;
  TokenStore &tokens_;
  std::map<uint8_t, uint32_t> bindings_;  // channel mask -> token
  std::array<const void *, 3> filled_{};
  std::vector<Call> calls_;
};

}  // namespace sim
