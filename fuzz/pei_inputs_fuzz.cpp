// The PEI module over fuzzed inputs: the Setup variable (present or not, any size, any byte at
// 4062), a BMC that comes up after fuzzed requests and time or never, an IPMI transport that
// answers with any status and any response size, board input bytes, byte accesses that fail or
// warn, chosen calls of the PEI services and platform PPIs failing, and the platform PPIs
// installed in a fuzzed order, some twice, some never.
//
// The entry returns EFI_SUCCESS; PEI ends without a fault or a hang; every token the module
// writes is one of its own with the value its input gives (token 501 only from a Setup
// variable that holds a non-zero byte 4062 within the module's buffer); every IPMI request
// announces the whole response buffer; the readiness exchange stalls at most ten times a run.
//
// The register programming waits 100 ms after every row, thousands of clock reads each: it runs
// in one input of four (BMC flags bits 5 and 4 set); in the others the module's notification
// for the IPMI transport cannot be registered, as a failing NotifyPpi would have it.
//
// Input: a PPI count byte and as many name bytes; BMC flags byte (bit 0: never ready; bit 1:
// empty answers while not ready; bit 2: size counts the completion code; bit 3: answers
// reshaped; bits 5..4: register programming), ready-after byte, ready-after-ms word; input bytes A
// and B; failing-devices byte; Setup byte (bit 0: present), Setup size word, Setup byte 4062; a
// fault count byte and as many faults (service, call, status bytes); the reshaped answers to the
// end (status, size bytes).
#include <algorithm>
#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "board_detect_pei.h"
#include "board_guids.h"
#include "board_tokens.h"
#include "fuzz_support.h"
#include "sim/machine/faults.h"
#include "sim/machine/guid_names.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/platform_ppis.h"

namespace {

const char *const kPpiNames[] = {
    "smbus2", "stall", "ipmi-transport", "byte-access", "channel-settings", "channel-programming"};
const char *const kFaultServices[] = {
    "IpmiSendCommand", "ReadByte",     "WriteByte",      "GetVariable",  "PeiStall",
    "LocatePpi",       "NotifyPpi",    "InstallPpi",     "AllocatePool", "SmbusExecute",
    "BindChannel",     "FillSettings", "ProgramChannel", "PcdSet8",      "PcdSet64"};
constexpr size_t kSetupBuffer = 4092;
constexpr size_t kSetupOption = 4062;

UINT8 ReversedLowNibble(UINT8 a) {
  return static_cast<UINT8>((a & 1) << 3 | (a & 2) << 1 | (a & 4) >> 1 | (a & 8) >> 3);
}

EFI_STATUS StatusAt(uint8_t index) {
  const auto &names = sim::StatusNames();
  return names[index % names.size()].second;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  std::vector<std::string> order;
  for (unsigned n = in.Byte() % 9; n > 0; --n) order.push_back(kPpiNames[in.Byte() % 6]);

  sim::BoardConfig config;
  config.bounds = {60'000'000'000ull, 5'000'000};
  uint8_t bmcFlags = in.Byte();
  config.bmc.never_ready = (bmcFlags & 1) != 0;
  config.bmc.empty_while_not_ready = (bmcFlags & 2) != 0;
  config.bmc.size_counts_completion_code = (bmcFlags & 4) != 0;
  config.bmc.ready_after = in.Byte() % 32;
  config.bmc.ready_after_ms = in.Word() % 4000;
  uint8_t a = in.Byte(), b = in.Byte();
  config.i2c.input_a = {a};
  config.i2c.input_b = {b};
  uint8_t failing = in.Byte();
  if (failing & 1) config.i2c.fail_read.insert(0x39);
  if (failing & 2) config.i2c.fail_read.insert(0x3A);
  if (failing & 4) config.i2c.fail_write.insert(0x71);
  uint8_t setupFlags = in.Byte();
  size_t setupSize = in.Word() % (kSetupBuffer + 64);
  uint8_t setupOption = in.Byte();
  config.setup.present = false;  // the variable is put in place below, at any size
  for (unsigned n = in.Byte() % 5; n > 0; --n) {
    sim::CallFault fault;
    uint8_t service = in.Byte();
    fault.service = kFaultServices[service % std::size(kFaultServices)];
    fault.call = 1 + in.Byte() % 16;
    fault.from_on = (service & 0x80) != 0;
    uint8_t status = in.Byte();
    fault.status = StatusAt(status);
    fault.null_interface = fault.service == "LocatePpi" && (status & 0x80) != 0;
    config.faults.calls.push_back(fault);
  }
  if ((bmcFlags & 0x30) != 0x30)
    config.faults.calls.insert(config.faults.calls.begin(),
                               sim::CallFault{"NotifyPpi", 1, false, EFI_OUT_OF_RESOURCES, false});
  std::vector<std::pair<EFI_STATUS, uint8_t>> answers;
  while (in.Left() > 0 && answers.size() < 32) {
    EFI_STATUS status = StatusAt(in.Byte());
    answers.emplace_back(status, in.Byte());
  }

  fuzz::Board board(config);
  sim::Boot &boot = board.boot();
  bool setupPresent = (setupFlags & 1) != 0;
  if (setupPresent) {
    sim::Variable setup{u"Setup", gSetupVariableGuid, 7, std::vector<uint8_t>(setupSize, 0xA5)};
    if (setupSize > kSetupOption) setup.data[kSetupOption] = setupOption;
    boot.pei->variables.push_back(std::move(setup));
  }
  sim::BmcI2cPlatform &platform = sim::BmcI2cPlatform::Of(boot.machine);
  size_t next = 0;
  if ((bmcFlags & 8) != 0) {
    platform.ipmi.reshape = [&](sim::IpmiTransport::Exchange &x) {
      if (next >= answers.size()) return;
      x.status = answers[next].first;
      x.size = answers[next].second;
      ++next;
    };
  }

  EFI_STATUS entry = EFI_LOAD_ERROR;
  boot.pei->InstallPlatformPpi(gPcdPpiGuid, boot.tokens.Ppi(), "platform");
  sim::BootEnd end = board.Firmware([&] {
    boot.tokens.Activate(&boot.machine, "pei");
    entry =
        BoardDetectPeiEntry(nullptr, const_cast<const EFI_PEI_SERVICES **>(boot.pei->Services()));
    for (const std::string &name : order)
      boot.pei->InstallPlatformPpi(*sim::GuidByName(name), sim::MakePlatformPpi(name, boot.machine),
                                   "platform");
  });
  fuzz::Check(end.kind == sim::BootEnd::kCompleted, "PEI ended in a fault or a hang");
  fuzz::Check(entry == EFI_SUCCESS, "the entry returned an error");

  for (const auto &w : boot.tokens.Writes()) {
    switch (w.token) {
      case kTokenBoardConfig:
        fuzz::Check(w.value == ReversedLowNibble(a), "token 4 not from input byte A");
        break;
      case kTokenChannel4Option:
        fuzz::Check(w.value == ((a >> 5 & 1) | (a >> 3 & 2)), "token 443 not from input byte A");
        break;
      case kTokenRiserConfig:
        fuzz::Check(w.value == (b & 7u), "token 446 not from input byte B");
        break;
      case kTokenSlotConfig:
        fuzz::Check(w.value == (b >> 3 & 7u), "token 447 not from input byte B");
        break;
      case kTokenChannel2Option:
        fuzz::Check(w.value == (b >> 6), "token 442 not from input byte B");
        break;
      case kTokenSetupOption:
        fuzz::Check(w.value == 0xFF && setupPresent && setupSize > kSetupOption &&
                        setupSize <= kSetupBuffer && setupOption != 0,
                    "token 501 without a Setup byte 4062 to give it");
        break;
      default:
        fuzz::Check(false, "a token the module does not own was written");
    }
  }
  bool setupWanted =
      setupPresent && setupSize > kSetupOption && setupSize <= kSetupBuffer && setupOption != 0;
  bool onlyGating = config.faults.calls.size() == ((bmcFlags & 0x30) != 0x30 ? 1u : 0u);
  if (onlyGating) {
    bool written = std::any_of(boot.tokens.Writes().begin(), boot.tokens.Writes().end(),
                               [](const auto &w) { return w.token == kTokenSetupOption; });
    fuzz::Check(written == setupWanted, "token 501 against the Setup variable");
  }

  const auto &exchanges = platform.ipmi.Exchanges();
  for (const auto &x : exchanges)
    fuzz::Check(x.capacity == 10, "an IPMI request that does not announce the whole buffer");
  size_t runs = order.size() + 1;
  fuzz::Check(exchanges.size() <= 30 * runs, "more IPMI requests than the callbacks make");
  return 0;
}
