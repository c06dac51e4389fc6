#include "sim/devices/nic_models.h"

#include <memory>
#include <string>

#include "sim/devices/nic_broadcom.h"
#include "sim/devices/nic_broadcom_165f.h"
#include "sim/devices/nic_broadcom_16d8.h"
#include "sim/devices/nic_intel_port.h"
#include "sim/devices/nic_receive_address.h"
#include "sim/devices/nic_vpd.h"

namespace sim {

namespace {

using Kind = NicDescription::Kind;
using MakeNic = std::unique_ptr<PcieFunction> (*)(const PcieFunctionDescription &, Machine &);

std::string RangeName(const PcieFunctionDescription &d) {
  return std::string(NicKindName(d.nic->kind)) + " NIC " + PciAddressText(d.Address()) + " BAR 0";
}

template <typename T>
std::unique_ptr<PcieFunction> MakeBarNic(const PcieFunctionDescription &d, Machine &machine) {
  auto nic = std::make_unique<T>(d.nic->mac);
  nic->Load(d);
  // Attach takes the base from the BAR that Load has just filled, so the order matters. The claim
  // holds a raw pointer, which stays good when the unique_ptr is moved into the fabric.
  nic->Attach(machine, RangeName(d));
  return nic;
}

// For chips that keep the address in configuration space: Build does the loading, and no MMIO
// range is claimed.
template <typename T>
std::unique_ptr<PcieFunction> MakeConfigNic(const PcieFunctionDescription &d, Machine &) {
  auto nic = std::make_unique<T>(d.nic->mac);
  nic->Build(d);
  return nic;
}

std::unique_ptr<PcieFunction> MakeVpdNic(const PcieFunctionDescription &d, Machine &machine) {
  auto nic = std::make_unique<VpdNic>(d.nic->vpd, d.nic->vpd_polls, d.nic->vpd_never_completes);
  // The description gives microseconds and the model takes nanoseconds: 5 becomes 5000.
  nic->SetLatency(&machine, d.nic->vpd_latency_us * 1000);
  nic->Build(d);
  return nic;
}

// A new kind needs a row here too; without one PlaceNics leaves the generic function in place.
const std::pair<Kind, MakeNic> kMakers[] = {
    {Kind::kIntelPort, &MakeBarNic<IntelPortNic>},
    {Kind::kReceiveAddress, &MakeBarNic<ReceiveAddressNic>},
    {Kind::kBroadcom165F, &MakeConfigNic<Broadcom165FNic>},
    {Kind::kBroadcom16D8, &MakeConfigNic<Broadcom16D8Nic>},
    {Kind::kBroadcom, &MakeConfigNic<BroadcomNic>},
    {Kind::kVpd, &MakeVpdNic},
};

// BAR 0 of a network controller whose registers this board does not model: nothing decodes the
// range, so reads end in a master abort (all ones) rather than in host memory.
class UndecodedBar : public MmioDevice {
 public:
  static constexpr uint64_t kSize = 0x200000;
  uint64_t MmioRead(uint64_t, unsigned) override { return ~0ull; }
  void MmioWrite(uint64_t, unsigned, uint64_t) override {}
};

// The top byte of the 24-bit class code is the base class, and 0x02 is network controller.
bool IsNetworkEndpoint(const PcieFunctionDescription &d) {
  return d.kind == PcieFunctionDescription::Kind::kEndpoint && (d.class_code >> 16) == 0x02;
}

}  // namespace

std::unique_ptr<PcieFunction> MakeNicModel(const PcieFunctionDescription &d, Machine &machine) {
  if (!d.nic) {
    if (IsNetworkEndpoint(d) && d.bar0 != 0) {
      static UndecodedBar undecoded;
      machine.ClaimMmio(d.bar0, UndecodedBar::kSize, &undecoded,
                        "unmodelled BAR 0 of " + PciAddressText(d.Address()));
    }
    return nullptr;
  }
  for (const auto &[kind, make] : kMakers)
    if (kind == d.nic->kind) return make(d, machine);
  return nullptr;
}

}  // namespace sim
