/*
 * Gives firmware a SendCommand entry and turns each call into a request to the BMC model. The
 * entry finds the transport of the current machine, checks the interface pointer and the caller's
 * memory, and passes the call on. The exchange then advances virtual time, asks the BMC unless a
 * failure is injected, fits the answer to the announced capacity and copies it out. One Exchange
 * record carries the call through these steps and ends in a list whose length also numbers the
 * next request.
 */
#include "sim/pei/ipmi_transport_ppi.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <algorithm>
#include <cstring>

#include "sim/machine/firmware_context.h"
#include "sim/machine/firmware_memory.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/ipmi_names.h"

namespace sim {

namespace {

// A KCS exchange of a few bytes takes about half a millisecond.
constexpr uint64_t kExchangeNs = 500000;

EFI_STATUS EFIAPI SendCommandThunk(IPMI_TRANSPORT_PPI *This, UINT8 netfn, UINT8 lun, UINT8 command,
                                   UINT8 *request, UINT32 request_size, UINT8 *response,
                                   UINT8 *response_size) {
  IpmiTransport &ipmi = BmcI2cPlatform::Of(Machine::Current()).ipmi;
  // Taken in the thunk itself because level 0 is the return address of the function it stands in,
  // here the firmware's call site, which the checks name when they report a fault.
  const void *caller = __builtin_return_address(0);
  ipmi.CheckThis(This, caller);
  // What the exchange reads and writes: the request, the size, and at most the announced
  // capacity of the response.
  FirmwareIn(request, "SendCommand's request", caller, request_size);
  FirmwareOut(response_size, "SendCommand's response size", caller);
  // The capacity can be read only after its pointer was checked and found non-null. All checks
  // come before SendCommand builds its vectors and strings, since a failed one ends the boot and
  // abandons the frame.
  if (response_size) FirmwareOut(response, "SendCommand's response", caller, *response_size);
  return ipmi.SendCommand(netfn, lun, command, request, request_size, response, response_size);
}

}  // namespace

IpmiTransport::IpmiTransport(Machine &machine, Bmc &bmc, const BoardConfig::Bmc &settings)
    : machine_(machine), bmc_(bmc), settings_(settings) {}

IPMI_TRANSPORT_PPI *IpmiTransport::MakePpi() {
  auto *ppi = static_cast<IPMI_TRANSPORT_PPI *>(
      machine_.Memory().Allocate(sizeof(IPMI_TRANSPORT_PPI), LowMemory::kServiceTableTag));
  ppi->SendCommand = &SendCommandThunk;
  // CheckThis compares addresses with this list, so a copy of the table made by firmware is
  // refused.
  ppis_.push_back(ppi);
  return ppi;
}

void IpmiTransport::CheckThis(const IPMI_TRANSPORT_PPI *This, const void *caller) const {
  machine_.Step();
  if (std::find(ppis_.begin(), ppis_.end(), This) == ppis_.end())
    FirmwareContext::ModelFault(
        caller, "IPMI transport PPI: SendCommand called with This 0x{:X}, not its interface",
        reinterpret_cast<uintptr_t>(This));
}

EFI_STATUS IpmiTransport::SendCommand(uint8_t netfn, uint8_t lun, uint8_t command,
                                      const uint8_t *request, uint32_t request_size,
                                      uint8_t *response, uint8_t *response_size) {
  Exchange x{};
  // Calls refused for a null argument are recorded too and use up a number, so fail_requests has
  // to count them: after one good and one refused call, the next is 3.
  x.number = static_cast<unsigned>(exchanges_.size()) + 1;
  x.start_ns = machine_.NowNs();
  x.netfn = netfn;
  x.lun = lun;
  x.command = command;
  // A null request is accepted when its size is 0. This branch spends no virtual time and leaves
  // the caller's response size as it was.
  if (!response_size || (!request && request_size) || !response) {
    x.status = EFI_INVALID_PARAMETER;
    x.note = "null argument";
  } else {
    x.capacity = *response_size;
    x.request.assign(request, request + request_size);
    // Time passes before the failure checks, so an injected failure still costs 500000 ns; an
    // answered request adds the BMC's latency to that.
    machine_.AdvanceNs(kExchangeNs);
    FaultedCall fault(machine_.GetFaults(), "IpmiSendCommand");
    if (auto error = fault.Error()) {
      x.status = *error;
      x.note = "transport failure (injected)";
    } else if (settings_.fail_requests.count(x.number)) {
      x.status = EFI_DEVICE_ERROR;
      x.note = "transport failure (injected)";
    } else {
      Bmc::Answer answer =
          bmc_.Handle(netfn, lun, command, x.request, machine_.NowNs(), machine_.describes);
      machine_.AdvanceNs(answer.latency_ns);
      Deliver(answer, x);
      x.status = fault.Finish(x.status);
    }
    // A failure in Deliver leaves the response empty, so the size handed back is 0, even when the
    // answer was too big, unless reshape changes it.
    x.size = static_cast<unsigned>(x.response.size());
    if (reshape) reshape(x);
    // Whatever the answer, nothing is written past the capacity the caller announced.
    size_t delivered = std::min<size_t>(x.response.size(), x.capacity);
    if (delivered != 0) std::memcpy(response, x.response.data(), delivered);
    *response_size = static_cast<uint8_t>(x.size);
  }
  x.end_ns = machine_.NowNs();
  TraceExchange(x);
  // The reference points into exchanges_, so after_exchange must not send another command: the
  // growing vector could move the record before its status is read.
  const Exchange &kept = exchanges_.emplace_back(std::move(x));
  if (after_exchange) after_exchange(kept);
  return kept.status;
}

// The exchange as a span from the request to the response, named after the command.
void IpmiTransport::TraceExchange(const Exchange &x) {
  if (!machine_.GetTrace().Keeps(TraceCategory::kIpmi)) return;
  std::string name = IpmiCommandName(x.netfn, x.command);
  TraceEvent *e = machine_.GetTrace().AddSpan(
      x.start_ns, x.end_ns - x.start_ns, TraceCategory::kIpmi,
      name.empty() ? fmt::format("netfn 0x{:02X} command 0x{:02X}", x.netfn, x.command) : name);
  if (!e) return;
  e->Arg("number", x.number)
      .HexArg("netfn", x.netfn, 2)
      .Arg("lun", x.lun)
      .HexArg("command", x.command, 2)
      .Arg("request", fmt::format("{:02X}", fmt::join(x.request, " ")))
      .Arg("status", StatusText(x.status))
      .Arg("response", fmt::format("{:02X}", fmt::join(x.response, " ")))
      .Arg("response size", x.size);
  if (!x.note.empty()) e->Arg("note", x.note);
}

void IpmiTransport::Deliver(const Bmc::Answer &answer, Exchange &x) {
  x.note = answer.note;
  if (!answer.ready) {
    // With empty_while_not_ready the caller sees success and a size of 0, so only the size tells
    // it that no answer came.
    x.status = settings_.empty_while_not_ready ? EFI_SUCCESS : EFI_NOT_READY;
    return;
  }
  std::vector<uint8_t> bytes;
  if (settings_.size_counts_completion_code) {
    // The code goes first and takes up capacity: 6 data bytes make 7, so an announced 6 gives
    // EFI_BUFFER_TOO_SMALL. In this mode a failing code that fits is delivered with EFI_SUCCESS,
    // and the caller has to look at the first byte.
    bytes.push_back(answer.completion_code);
  } else if (answer.completion_code != kIpmiCompletionOk) {
    // Without the completion code in the answer, a failed command is the transport's error.
    x.status = EFI_DEVICE_ERROR;
    x.note += fmt::format(" (completion code 0x{:02X})", answer.completion_code);
    return;
  }
  bytes.insert(bytes.end(), answer.data.begin(), answer.data.end());
  if (bytes.size() > x.capacity) {
    x.status = EFI_BUFFER_TOO_SMALL;
    x.note +=
        fmt::format("; answer of {} bytes does not fit the {} announced", bytes.size(), x.capacity);
    return;
  }
  x.status = EFI_SUCCESS;
  x.response = std::move(bytes);
}

}  // namespace sim
