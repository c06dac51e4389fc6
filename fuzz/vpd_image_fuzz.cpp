// MAC addresses from a fuzzed VPD image: a VPD controller behind each LAN port serves the same
// 256 fuzzed bytes (or fewer: the rest reads 0xFF) after a fuzzed number of polls. ReadVpdMac
// changes its six entry bytes or nothing, and only to an address whose keyword stands in the
// image; CollectOnboardLanMacs writes nothing outside its two lists. The report's decoding of
// the image (lspci-like VPD fields) ends at the end tag or says why it stopped.
//
// Now and then (options byte 0xFF) a read meets the time limit instead: it never completes, or
// it would complete just after the last poll. Reaching the limit takes 12,501 polls, too slow to
// repeat for four controllers on every input, so that case runs ReadVpdMac alone; an image read
// whose every dword completes at the very last poll is the unit tests' case.
//
// Input: options byte, board configuration byte, keyword byte, polls byte (0..7; at the limit:
// below 0x80 never, else up to 8 polls past the limit), image length byte (0 = all 256), then
// the image.
#include <algorithm>
#include <cstdint>
#include <vector>

#include "board_guids.h"
#include "board_tokens.h"
#include "fuzz_support.h"
#include "policy/board_hook.h"
#include "policy/lan_macs.h"
#include "sim/devices/nic_description.h"
#include "sim/report/pci_detail.h"

namespace {

constexpr uint32_t kLanTokens[4] = {kTokenLan1RootPort, kTokenLan2RootPort, kTokenLan3RootPort,
                                    kTokenLan4RootPort};

uint8_t RootPortBus(unsigned lan) {
  return static_cast<uint8_t>(0x40 * (lan - 1) + 1);
}
uint8_t NicBus(unsigned lan) {
  return static_cast<uint8_t>(RootPortBus(lan) + 1);
}

// LAN port n (1..4) is root port (0x40 * (n - 1) + 1):01.0 of root complex n - 1; its VPD
// controller sits on the bus below at the function the port uses (0 for port 1, n - 1 else).
sim::BoardConfig VpdBoard(const std::vector<uint8_t> &image, unsigned polls, bool never,
                          uint8_t boardConfig) {
  sim::BoardConfig config;
  config.tokens[kTokenLanFunctionSelect] = 4;
  config.tokens[kTokenBoardConfig] = boardConfig;
  for (unsigned lan = 1; lan <= 4; ++lan) {
    config.pcie.root_complexes.push_back({lan - 1, static_cast<uint8_t>(0x40 * (lan - 1)),
                                          static_cast<uint8_t>(0x40 * (lan - 1) + 0x3F)});
    sim::PcieFunctionDescription port;
    port.bus = RootPortBus(lan);
    port.device = 1;
    port.kind = sim::PcieFunctionDescription::Kind::kBridge;
    port.id = 0x14831022;
    port.class_code = 0x060400;
    port.secondary = NicBus(lan);
    port.subordinate = NicBus(lan);
    config.pcie.functions.push_back(port);
    config.tokens[kLanTokens[lan - 1]] = (lan - 1) << 13 | 1 << 8 | 0x08;

    sim::PcieFunctionDescription nic;
    nic.bus = NicBus(lan);
    nic.function = static_cast<uint8_t>(lan == 1 ? 0 : lan - 1);
    nic.id = sim::DefaultNicId(sim::NicDescription::Kind::kVpd);
    nic.class_code = 0x020000;
    nic.bar0 = 0xF0000000ull + (lan << 24);
    nic.nic = sim::NicDescription{};
    nic.nic->kind = sim::NicDescription::Kind::kVpd;
    nic.nic->vpd = image;
    nic.nic->vpd_polls = polls;
    nic.nic->vpd_never_completes = never;
    config.pcie.functions.push_back(nic);
  }
  return config;
}

// Whether the image holds keyword V<n + 1> (n = 1..4) with a 12-byte value that lies whole in
// the 256 bytes searched.
bool HasAddressKeyword(const std::vector<uint8_t> &image, unsigned n) {
  std::vector<uint8_t> searched(image);
  searched.resize(kVpdImageSize, 0xFF);
  for (size_t i = 0; i + 3 + 12 <= searched.size(); ++i)
    if (searched[i] == 'V' && searched[i + 1] == '1' + n && searched[i + 2] == 12) return true;
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t options = in.Byte();
  uint8_t boardConfig = in.Byte();
  UINT16 keyword = in.Byte() % 6;
  uint8_t pollChoice = in.Byte();
  bool atTheLimit = options == 0xFF;
  bool never = atTheLimit && pollChoice < 0x80;
  unsigned polls = atTheLimit ? kVpdPollLimit + 1 + (pollChoice & 7) : pollChoice % 8;
  size_t imageLength = in.Byte();
  std::vector<uint8_t> image = in.Padded(imageLength == 0 ? kVpdImageSize : imageLength);

  nlohmann::json fields = sim::DecodeVpdImage(image);
  fuzz::Check(fields["end"] == true || !fields["problems"].empty(),
              "a VPD decoding that stopped without the end tag or a reason");

  fuzz::Board board(VpdBoard(image, polls, never, boardConfig));

  fuzz::GuardedArea entry(6);
  board.Driver([&] { ReadVpdMac(static_cast<UINT16>(NicBus(1) << 8), keyword, entry.Area()); });
  fuzz::Check(entry.OnlyChanged(0, 6), "ReadVpdMac wrote outside its entry");
  bool changed = !entry.OnlyChanged(0, 0);
  if (changed) {
    fuzz::Check(!never, "an address from a read that never completes");
    fuzz::Check(keyword >= 1 && keyword <= 4, "an address for a keyword number out of range");
    fuzz::Check(HasAddressKeyword(image, keyword), "an address without its keyword in the image");
  }

  if (atTheLimit || (options & 2) != 0) return 0;
  fuzz::GuardedArea first(10);
  fuzz::GuardedArea second(19);
  EFI_STATUS status = EFI_LOAD_ERROR;
  board.Driver([&] {
    auto *hook =
        static_cast<BOARD_HOOK_PROTOCOL *>(board.boot().dxe->FindProtocol(gBoardHookProtocolGuid));
    fuzz::Check(hook != nullptr, "no board-hook protocol");
    status = hook->CollectOnboardLanMacs(first.Area(), second.Area());
  });
  fuzz::Check(status == EFI_SUCCESS, "CollectOnboardLanMacs failed");
  // The first list: its count byte (3) and one entry; the second: its count and three entries.
  fuzz::Check(first.OnlyChanged(3, 10), "CollectOnboardLanMacs wrote outside the first list");
  fuzz::Check(second.OnlyChanged(0, 19), "CollectOnboardLanMacs wrote outside the second list");
  fuzz::Check(first.Area()[3] <= 1, "more than one address in the first list");
  if (!second.OnlyChanged(0, 0))
    fuzz::Check(second.Area()[0] <= 3, "more than three addresses in the second list");
  return 0;
}
