// The MAC collection over fuzzed controllers of every kind: behind each of the four LAN ports a
// controller that keeps its address in BAR registers (Intel port registers, receive-address
// registers), in extended configuration bytes (Broadcom 165F, 16D8, others) or in VPD keywords,
// with its ID, BAR, function and bus below the port fuzzed, or no controller or no port at all;
// tokens 3 and 4 fuzzed. CollectOnboardLanMacs returns EFI_SUCCESS, writes nothing outside its
// two lists and counts no more entries than the lists hold. Where the board is plain (every port
// where its token says, every controller with its kind's ID and BAR at the function the port
// uses) each entry must be the controller's address as its kind gives it.
//
// Input: token 4 byte, token 3 byte, then for LAN ports 1 to 4: a shape byte (bit 0: no port;
// bit 1: a fuzzed token dword follows; bits 3..2: buses below the port before the controller's;
// bit 4: a fuzzed function byte follows), a kind byte (0..5: a kind; 6: an endpoint without a
// model; 7: nothing), an ID byte (bit 0: a fuzzed ID dword follows), a BAR byte (0: its window,
// 1: its window above 4 GiB, 2: zero, 3: a fuzzed dword follows), six address bytes, and for a VPD
// controller a polls byte and an image length byte with the image.
#include <array>
#include <cstdint>
#include <optional>
#include <vector>

#include "board_guids.h"
#include "board_tokens.h"
#include "fuzz_support.h"
#include "policy/board_hook.h"

namespace {

using Kind = sim::NicDescription::Kind;
using Mac = std::array<uint8_t, 6>;

constexpr uint32_t kLanTokens[4] = {kTokenLan1RootPort, kTokenLan2RootPort, kTokenLan3RootPort,
                                    kTokenLan4RootPort};
constexpr Kind kKinds[6] = {Kind::kIntelPort,    Kind::kReceiveAddress, Kind::kBroadcom165F,
                            Kind::kBroadcom16D8, Kind::kBroadcom,       Kind::kVpd};

uint8_t RootPortBus(unsigned lan) {
  return static_cast<uint8_t>(0x40 * (lan - 1) + 1);
}

// The function the collection reads for a LAN port, by token 3.
uint8_t FunctionRead(unsigned lan, uint8_t select) {
  static const uint8_t kFunctions[3][3] = {{0, 0, 0}, {1, 0, 1}, {1, 2, 3}};
  if (lan == 1) return 0;
  unsigned row = select < 2 ? 0 : select < 4 ? 1 : 2;
  return kFunctions[row][lan - 2];
}

struct Port {
  bool present = false;
  bool plain = true;
  std::optional<Mac> mac;  // the entry the port must give, when the board is plain there
};

// One LAN port of the board, as the input describes it.
Port AddPort(fuzz::Input &in, unsigned lan, uint8_t select, sim::BoardConfig &config) {
  Port port;
  uint8_t shape = in.Byte();
  uint8_t kindByte = in.Byte() % 8;
  uint8_t idByte = in.Byte();
  uint8_t barByte = in.Byte() % 4;
  Mac mac;
  for (uint8_t &b : mac) b = in.Byte();

  uint8_t portBus = RootPortBus(lan);
  uint8_t below = static_cast<uint8_t>(portBus + 1);
  uint8_t deepest = static_cast<uint8_t>(below + ((shape >> 2) & 3));
  if ((shape & 1) == 0) {
    sim::PcieFunctionDescription bridge;
    bridge.bus = portBus;
    bridge.device = 1;
    bridge.kind = sim::PcieFunctionDescription::Kind::kBridge;
    bridge.id = 0x14831022;
    bridge.class_code = 0x060400;
    bridge.secondary = below;
    bridge.subordinate = deepest;
    config.pcie.functions.push_back(bridge);
    port.present = true;
  }
  config.tokens[kLanTokens[lan - 1]] =
      (shape & 2) != 0 ? in.Dword() : ((lan - 1) << 13 | 1 << 8 | 0x08);
  port.plain = (shape & 2) == 0;
  uint8_t function = FunctionRead(lan, select);
  if ((shape & 16) != 0) {
    function = in.Byte() & 7;
    port.plain = port.plain && function == FunctionRead(lan, select);
  }
  if (kindByte == 7) {
    port.plain = false;
    return port;
  }
  // A controller at another function has a function 0 beside it, as real ones do: the search for
  // the deepest bus looks at function 0 only.
  if (function != 0) {
    sim::PcieFunctionDescription sibling;
    sibling.bus = deepest;
    sibling.id = 0x10D38086;
    sibling.class_code = 0x020000;
    config.pcie.functions.push_back(sibling);
  }

  sim::PcieFunctionDescription nic;
  nic.bus = deepest;
  nic.function = function;
  nic.class_code = 0x020000;
  uint64_t window = 0xF0000000ull + (lan << 24) + (uint64_t{function} << 20);
  switch (barByte) {
    case 0:
      nic.bar0 = window;
      break;
    case 1:
      nic.bar0 = window + 0x3F000000000ull;
      nic.bar0_64 = true;
      break;
    case 2:
      nic.bar0 = 0;
      break;
    case 3:
      nic.bar0 = 0xF0000000ull | (in.Dword() & 0x0FFFFFF0);
      break;
  }
  bool windowBar = barByte <= 1;
  if (kindByte == 6) {
    nic.id = (idByte & 1) != 0 ? in.Dword() : 0x10D38086;
    config.pcie.functions.push_back(nic);
    port.plain = false;
    return port;
  }
  Kind kind = kKinds[kindByte];
  nic.id = (idByte & 1) != 0 ? in.Dword() : sim::DefaultNicId(kind);
  nic.nic = sim::NicDescription{};
  nic.nic->kind = kind;
  nic.nic->mac = mac;
  if (kind == Kind::kVpd) {
    nic.nic->vpd_polls = in.Byte() % 4;
    nic.nic->vpd = in.Padded(in.Byte());
  }
  config.pcie.functions.push_back(nic);

  port.plain = port.plain && (idByte & 1) == 0 && kind != Kind::kVpd;
  bool registers = kind == Kind::kIntelPort || kind == Kind::kReceiveAddress;
  if (port.plain && (!registers || windowBar)) {
    if (kind == Kind::kBroadcom) mac[5] = static_cast<uint8_t>(mac[5] + function);
    if (kind == Kind::kBroadcom16D8 && lan == 2) mac[5] = static_cast<uint8_t>(mac[5] + 1);
    port.mac = mac;
  } else {
    port.plain = false;
  }
  return port;
}

Mac EntryAt(const uint8_t *list, size_t at) {
  Mac m;
  for (size_t i = 0; i < 6; ++i) m[i] = list[at + i];
  return m;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t boardConfig = in.Byte() % 16;
  uint8_t select = in.Byte();

  sim::BoardConfig config;
  config.tokens[kTokenBoardConfig] = boardConfig;
  config.tokens[kTokenLanFunctionSelect] = select;
  for (unsigned rc = 0; rc < 4; ++rc)
    config.pcie.root_complexes.push_back(
        {rc, static_cast<uint8_t>(0x40 * rc), static_cast<uint8_t>(0x40 * rc + 0x3F)});
  std::array<Port, 4> ports;
  for (unsigned lan = 1; lan <= 4; ++lan) ports[lan - 1] = AddPort(in, lan, select, config);

  fuzz::Board board(config);
  fuzz::GuardedArea first(10);
  fuzz::GuardedArea second(19);
  EFI_STATUS status = EFI_LOAD_ERROR;
  sim::BootEnd end = board.Driver([&] {
    auto *hook =
        static_cast<BOARD_HOOK_PROTOCOL *>(board.boot().dxe->FindProtocol(gBoardHookProtocolGuid));
    fuzz::Check(hook != nullptr, "no board-hook protocol");
    status = hook->CollectOnboardLanMacs(first.Area(), second.Area());
  });
  fuzz::Check(end.kind == sim::BootEnd::kCompleted, "the collection ended the boot");
  fuzz::Check(status == EFI_SUCCESS, "CollectOnboardLanMacs failed");
  fuzz::Check(first.OnlyChanged(3, 10), "CollectOnboardLanMacs wrote outside the first list");
  fuzz::Check(second.OnlyChanged(0, 19), "CollectOnboardLanMacs wrote outside the second list");
  fuzz::Check(first.Area()[3] <= 1, "more than one address in the first list");
  bool secondWritten = !second.OnlyChanged(0, 0);
  if (secondWritten)
    fuzz::Check(second.Area()[0] <= 3, "more than three addresses in the second list");

  // A plain board: each port's entry where the collection puts it. With board configuration 7
  // the VPD of LAN port 1 may overwrite entries; 8 collects nothing, 5 only LAN port 1.
  bool plain = boardConfig != 7;
  for (const Port &p : ports) plain = plain && p.present && p.mac.has_value();
  if (!plain) return 0;
  if (boardConfig == 8) {
    fuzz::Check(first.Area()[3] == 0 && !secondWritten, "addresses with configuration 8");
    return 0;
  }
  fuzz::Check(first.Area()[3] == 1, "LAN port 1 not counted");
  fuzz::Check(EntryAt(first.Area(), 4) == *ports[0].mac, "LAN port 1 gave another address");
  if (boardConfig == 5) {
    fuzz::Check(!secondWritten, "the second list written with configuration 5");
    return 0;
  }
  fuzz::Check(second.Area()[0] == 3, "LAN ports 2 to 4 not all counted");
  for (unsigned n = 0; n < 3; ++n)
    fuzz::Check(EntryAt(second.Area(), 1 + 6 * n) == *ports[n + 1].mac,
                "a LAN port of the second list gave another address");
  return 0;
}
