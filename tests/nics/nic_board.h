// A board for the MAC collection: LAN port n (1..4) is root port (0x40 * (n - 1) + 1):01.0 of
// root complex n - 1, with its controller's functions on the bus below it. Tests add the NICs
// they need, then run firmware with the driver's entry done (service tables and PCD protocol).
#pragma once

#include <array>
#include <string>
#include <vector>

#include "board_guids.h"
#include "board_tokens.h"
#include "policy/board_hook.h"
#include "policy/driver_entry.h"
#include "policy/lan_macs.h"
#include "sim/devices/nic_vpd.h"
#include "support/board_fixture.h"

namespace test {

using Mac = std::array<uint8_t, 6>;

inline constexpr uint32_t kLanTokens[4] = {kTokenLan1RootPort, kTokenLan2RootPort,
                                           kTokenLan3RootPort, kTokenLan4RootPort};

class NicBoardTest : public BoardTest {
 protected:
  static uint8_t RootPortBus(unsigned lan) { return static_cast<uint8_t>(0x40 * (lan - 1) + 1); }
  static uint8_t NicBus(unsigned lan) { return static_cast<uint8_t>(RootPortBus(lan) + 1); }
  static uint16_t NicAddress(unsigned lan, unsigned function) {
    return static_cast<uint16_t>(NicBus(lan) << 8 | function);
  }

  NicBoardTest() {
    for (unsigned rc = 0; rc < 4; ++rc)
      config.pcie.root_complexes.push_back(
          {rc, static_cast<uint8_t>(0x40 * rc), static_cast<uint8_t>(0x40 * rc + 0x3F)});
    config.tokens[kTokenLanFunctionSelect] = 4;
    config.tokens[kTokenBoardConfig] = 12;
  }

  // The root port of a LAN port and its token (bus offset 1, device 1 function 0).
  void AddLanPort(unsigned lan) {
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
  }

  // An endpoint network function below a LAN port; with a kind, the NIC model of that kind.
  sim::PcieFunctionDescription &AddFunction(unsigned lan, unsigned function, uint32_t id) {
    sim::PcieFunctionDescription f;
    f.bus = NicBus(lan);
    f.function = static_cast<uint8_t>(function);
    f.id = id;
    f.class_code = 0x020000;
    config.pcie.functions.push_back(f);
    return config.pcie.functions.back();
  }
  sim::PcieFunctionDescription &AddNic(unsigned lan, unsigned function,
                                       sim::NicDescription::Kind kind, const Mac &mac,
                                       uint32_t id = 0) {
    auto &f = AddFunction(lan, function, id ? id : sim::DefaultNicId(kind));
    f.nic = sim::NicDescription{};
    f.nic->kind = kind;
    f.nic->mac = mac;
    f.bar0 = 0xF0000000ull + (lan << 24) + (function << 22);
    return f;
  }
  sim::PcieFunctionDescription &AddVpdNic(unsigned lan, unsigned function,
                                          std::vector<uint8_t> image, unsigned polls = 1) {
    auto &f = AddNic(lan, function, sim::NicDescription::Kind::kVpd, {});
    f.nic->vpd = std::move(image);
    f.nic->vpd_polls = polls;
    return f;
  }

  // A fresh boot of the current config; the driver's entry runs again on the next Driver call.
  void Reboot() {
    NewBoot();
    entered_ = false;
  }

  // Runs the driver's entry once (service tables, PCD protocol), then body.
  sim::BootEnd Driver(const std::function<void()> &body) {
    auto &dxe = *boot().dxe;
    if (!entered_) {
      Firmware([&] {
        dxe.InstallProtocol(gPcdProtocolGuid, boot().tokens.Protocol(), "platform");
        BoardPolicyDxeEntry(dxe.ImageHandle(), dxe.SystemTable());
      });
      entered_ = true;
    }
    return Firmware(body);
  }

  // Slot 4 with both lists guarded: first[kGuard..] and second[kGuard..] are the lists.
  static constexpr size_t kGuard = 8;
  struct Lists {
    std::vector<uint8_t> first = Guarded(kGuard + 10 + kGuard);
    std::vector<uint8_t> second = Guarded(kGuard + 19 + kGuard);
    EFI_STATUS status = EFI_LOAD_ERROR;
    uint8_t *First() { return first.data() + kGuard; }
    uint8_t *Second() { return second.data() + kGuard; }
    Mac FirstEntry() const { return EntryAt(first, kGuard + 4); }
    Mac SecondEntry(unsigned n) const { return EntryAt(second, kGuard + 1 + 6 * n); }
    static Mac EntryAt(const std::vector<uint8_t> &b, size_t at) {
      Mac m;
      for (size_t i = 0; i < 6; ++i) m[i] = b[at + i];
      return m;
    }
  };
  Lists Collect() {
    Lists lists;
    Driver([&] {
      auto *hook =
          static_cast<BOARD_HOOK_PROTOCOL *>(boot().dxe->FindProtocol(gBoardHookProtocolGuid));
      lists.status = hook->CollectOnboardLanMacs(lists.First(), lists.Second());
    });
    return lists;
  }

  unsigned StallsOf(const std::string &detail) {
    unsigned n = 0;
    for (const auto &c : boot().dxe->Calls()) n += c.service == "Stall" && c.detail == detail;
    return n;
  }

 private:
  bool entered_ = false;
};

// A 256-byte VPD image of zeros with the given byte strings put at their positions.
inline std::vector<uint8_t> VpdImage(const std::vector<std::pair<size_t, std::string>> &pieces) {
  std::vector<uint8_t> image(256, 0);
  for (const auto &[at, text] : pieces)
    for (size_t i = 0; i < text.size(); ++i) image.at(at + i) = static_cast<uint8_t>(text[i]);
  return image;
}

// A keyword's three header bytes and value, as one string.
inline std::string Keyword(const std::string &name, const std::string &value) {
  return name + std::string(1, static_cast<char>(value.size())) + value;
}

}  // namespace test
