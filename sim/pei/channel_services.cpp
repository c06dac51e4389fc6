/*
 * Plays the platform's channel services: it ties switch channels to tokens, fills settings blocks
 * and checks that a channel is programmed from such a block. Thunks lead from the PPI tables to
 * the ChannelServices of the current machine, where each service first passes Enter, which may
 * inject a failure. BindChannel and FillSettings leave behind the bindings and block addresses
 * that ProgramChannel looks up, so both have to come before it for programming to succeed.
 */
#include "sim/pei/channel_services.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/machine/firmware_memory.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/pei_core.h"

namespace sim {

namespace {

// The PPI calls bring no object with them, so the instance is looked up anew on each call and
// follows whichever machine is current.
ChannelServices &Active() {
  return BmcI2cPlatform::Of(Machine::Current()).channels;
}

EFI_STATUS EFIAPI BindChannelThunk(const EFI_PEI_SERVICES **services, UINT8 bus,
                                   UINT8 switch_address, UINT8 channel_mask, UINTN token) {
  Machine::Current().Step();
  PeiCore::CheckServices(services, "channel settings PPI: BindChannel",
                         __builtin_return_address(0));
  return Active().BindChannel(bus, switch_address, channel_mask, token);
}

EFI_STATUS EFIAPI FillSettingsThunk(VOID *first, VOID *second, VOID *third) {
  Machine::Current().Step();
  const void *caller = __builtin_return_address(0);
  // The size is passed because the pointer type alone speaks of one byte, while FillBlock writes
  // 60. This service gets no services pointer, so there is none to check.
  for (VOID *block : {first, second, third})
    FirmwareOut(static_cast<uint8_t *>(block), "FillSettings' block", caller,
                ChannelServices::kBlockSize);
  return Active().FillSettings(first, second, third);
}

EFI_STATUS EFIAPI ProgramChannelThunk(const EFI_PEI_SERVICES **services, UINT8 bus,
                                      UINT8 switch_address, UINT8 channel_mask, VOID *block,
                                      UINTN count) {
  Machine::Current().Step();
  PeiCore::CheckServices(services, "channel programming PPI: ProgramChannel",
                         __builtin_return_address(0));
  return Active().ProgramChannel(bus, switch_address, channel_mask, block, count);
}

// Entry e of block b: its number in the high nibble of the first byte, then a fixed pattern.
void FillBlock(uint8_t *block, unsigned number) {
  // 60 / 12 gives entries 0 to 4, and the block numbers are 1 to 3, so both fit in a nibble. Entry
  // 3 of block 2 starts with 0x23, followed by eleven bytes of 0x5A.
  for (size_t e = 0; e < ChannelServices::kBlockSize / ChannelServices::kEntrySize; ++e) {
    uint8_t *entry = block + e * ChannelServices::kEntrySize;
    std::memset(entry, 0x5A, ChannelServices::kEntrySize);
    entry[0] = static_cast<uint8_t>((number << 4) | e);
  }
}

}  // namespace

CHANNEL_SETTINGS_PPI *ChannelServices::MakeSettingsPpi() {
  auto *ppi = static_cast<CHANNEL_SETTINGS_PPI *>(
      machine_.Memory().Allocate(sizeof(CHANNEL_SETTINGS_PPI), LowMemory::kServiceTableTag));
  ppi->FillSettings = &FillSettingsThunk;
  ppi->BindChannel = &BindChannelThunk;
  return ppi;
}

CHANNEL_PROGRAMMING_PPI *ChannelServices::MakeProgrammingPpi() {
  auto *ppi = static_cast<CHANNEL_PROGRAMMING_PPI *>(
      machine_.Memory().Allocate(sizeof(CHANNEL_PROGRAMMING_PPI), LowMemory::kServiceTableTag));
  ppi->ProgramChannel = &ProgramChannelThunk;
  return ppi;
}

// Keeps the call, its details on the trace event the log gave for it (nullptr when not traced).
void ChannelServices::Record(Call call, TraceEvent *e) {
  // FillSettings has no bus, switch or channel; adding arguments would only show the zero defaults
  // of Call.
  if (e && call.operation != "FillSettings") {
    e->Arg("bus", call.bus)
        .HexArg("switch", call.switch_address, 2)
        .HexArg("channel", call.channel_mask, 2);
    if (call.operation == "ProgramChannel")
      e->Arg("block", call.block)
          .Arg("count", call.count)
          .Arg("token", call.token)
          .Arg("token value", call.token_value)
          .Arg("token written", call.token_written);
    else
      e->Arg("token", call.token);
  }
  calls_.push_back(std::move(call));
}

FaultedCall ChannelServices::Enter(const char *service) {
  // The fault object goes back to the service, which must test Error itself and return early, and
  // otherwise pass its own status through Finish. A call that fails here is logged but never
  // reaches Record, so Calls() does not list it.
  FaultedCall fault(machine_.GetFaults(), service);
  if (auto error = fault.Error())
    if (TraceEvent *e =
            log_.Add(machine_.NowNs(),
                     std::string_view(service) == "ProgramChannel" ? "channel-programming"
                                                                   : "channel-settings",
                     service, "{}: {} (injected)", service, StatusName(*error)))
      e->Arg("status", StatusName(*error) + " (injected)");
  return fault;
}

EFI_STATUS ChannelServices::BindChannel(uint8_t bus, uint8_t switch_address, uint8_t channel_mask,
                                        uint64_t token) {
  FaultedCall fault = Enter("BindChannel");
  if (auto error = fault.Error()) return *error;
  // The mask alone is the key: binding the same mask again replaces the token, whatever the bus or
  // switch address. Only the low 32 bits of the token are kept.
  bindings_[channel_mask] = static_cast<uint32_t>(token);
  Call call{machine_.NowNs(), "BindChannel", bus, switch_address, channel_mask};
  call.token = static_cast<uint32_t>(token);
  TraceEvent *e = log_.Add(call.ns, "channel-settings", "BindChannel",
                           "BindChannel bus 0x{:02X} switch 0x{:02X} channel 0x{:02X} token {}",
                           bus, switch_address, channel_mask, token);
  Record(std::move(call), e);
  return fault.Finish(EFI_SUCCESS);
}

EFI_STATUS ChannelServices::FillSettings(void *first, void *second, void *third) {
  FaultedCall fault = Enter("FillSettings");
  if (auto error = fault.Error()) return *error;
  // Each call replaces all three addresses, so ProgramChannel knows only the blocks of the latest
  // fill.
  filled_ = {first, second, third};
  // Null blocks are skipped and the others still filled, although the call then ends in
  // EFI_INVALID_PARAMETER.
  for (unsigned i = 0; i < 3; ++i)
    if (filled_[i]) FillBlock(static_cast<uint8_t *>(const_cast<void *>(filled_[i])), i + 1);
  uint64_t now = machine_.NowNs();
  Record({now, "FillSettings"}, log_.Add(now, "channel-settings", "FillSettings",
                                         "FillSettings first, second and third block"));
  return fault.Finish(first && second && third ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

EFI_STATUS ChannelServices::ProgramChannel(uint8_t bus, uint8_t switch_address,
                                           uint8_t channel_mask, void *block, uint64_t count) {
  FaultedCall fault = Enter("ProgramChannel");
  if (auto error = fault.Error()) return *error;
  Call call{machine_.NowNs(), "ProgramChannel", bus, switch_address, channel_mask};
  call.count = count;
  // Blocks are recognised by address, not by content. The null test matters because unfilled slots
  // hold nullptr, and a null block would otherwise match one.
  for (unsigned i = 0; i < 3; ++i)
    if (block && block == filled_[i]) call.block = i + 1;
  // A channel without a binding keeps token 0, which makes the status below an error.
  if (auto it = bindings_.find(channel_mask); it != bindings_.end()) {
    call.token = it->second;
    // Looks for a recorded write, not just a value: Preset stores a value without adding to
    // Writes(), so a token that was only preset is logged as not yet written.
    for (const auto &w : tokens_.Writes())
      if (w.token == call.token) call.token_written = true;
    // Only the low byte is kept, so a token holding 0x0102 is recorded as 0x02.
    call.token_value = static_cast<uint8_t>(tokens_.Get(call.token));
  }
  TraceEvent *e = log_.Add(
      call.ns, "channel-programming", "ProgramChannel",
      "ProgramChannel bus 0x{:02X} switch 0x{:02X} channel 0x{:02X} block {} count {} token {} = "
      "{}{}",
      bus, switch_address, channel_mask, call.block, count, call.token, call.token_value,
      call.token_written ? "" : " (not yet written)");
  // Success needs a known block and a token other than 0. The count and whether the token was
  // written are recorded but do not affect the status.
  EFI_STATUS status = call.block && call.token ? EFI_SUCCESS : EFI_INVALID_PARAMETER;
  Record(std::move(call), e);
  return fault.Finish(status);
}

}  // namespace sim
