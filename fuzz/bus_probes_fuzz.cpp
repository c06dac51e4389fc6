// The bus-number probes over fuzzed bus numbers: a root-port token translated through a fuzzed
// bus-range register, and the deepest populated bus and the first network bus below a bridge
// whose secondary and subordinate buses, and the devices on them, are fuzzed. Each result must
// be what the configuration space the fabric holds gives, and each walk must look at every bus
// at most once.
//
// Input: token dword, bus-range dword, bridge address word, bridge options byte (bit 0: no
// bridge there), secondary byte, subordinate byte, then device records to the end: a bus byte,
// a vendor byte (its low ID byte; 0xFF reads as absent) and a base class byte.
#include <cstdint>
#include <map>

#include "fuzz_support.h"
#include "pcie/pcie_test_support.h"
#include "policy/pcie_probes.h"

namespace {

constexpr uint64_t kEcam = 0xE0000000;

uint8_t ModelByte(sim::PcieFabric &fabric, uint8_t bus, uint16_t offset) {
  return static_cast<uint8_t>(fabric.ConfigRead(static_cast<uint16_t>(bus << 8), offset, 1));
}

// ECAM reads of one register of device 0 function 0, counted per bus.
std::map<unsigned, unsigned> BusReads(sim::Machine &machine, size_t mark, uint16_t offset) {
  std::map<unsigned, unsigned> reads;
  for (const test::Access &a : test::AccessesSince(machine, mark, "mmio")) {
    uint64_t at = a.address - kEcam;
    if (a.op == "read" && a.address >= kEcam && (at & 0xFFFFF) == offset) ++reads[at >> 20];
  }
  return reads;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint32_t token = in.Dword();
  uint32_t range = in.Dword();
  uint16_t bridge = in.Word();
  uint8_t options = in.Byte();
  uint8_t secondary = in.Byte();
  uint8_t subordinate = in.Byte();
  if (bridge == 0) bridge = 0x0008;  // 00:00.0 is the host bridge

  sim::BoardConfig config;
  if ((options & 1) == 0) {
    sim::PcieFunctionDescription b = test::Bridge(static_cast<uint8_t>(bridge >> 8),
                                                  (bridge >> 3) & 0x1F, secondary, subordinate);
    b.function = bridge & 7;
    config.pcie.functions.push_back(b);
  }
  while (in.Left() > 0 && config.pcie.functions.size() < 24) {
    uint8_t bus = in.Byte();
    uint8_t vendor = in.Byte();
    uint8_t base = in.Byte();
    if (bus == 0) continue;
    config.pcie.functions.push_back(
        test::Endpoint(bus, 0, 0, static_cast<uint32_t>(base) << 16, 0x16000000u | vendor));
  }
  fuzz::Board board(config, fuzz::Board::Trace::kOn);
  sim::Boot &boot = board.boot();
  sim::PcieFabric &fabric = *boot.pcie_fabric;
  unsigned index = (token >> 13) & 7;
  fabric.HostBridge().SetIndirect(0x1C0A0 + 4 * index, range);

  UINT16 port = 0xFFFF;
  UINT8 deepest = 0, network = 0;
  size_t start = test::TraceMark(boot.machine);
  size_t afterDeepest = 0;
  sim::BootEnd end = board.Firmware([&] {
    port = TranslateRootPortToken(token);
    deepest = FindDeepestPresentBus(bridge);
    afterDeepest = test::TraceMark(boot.machine);
    network = FindNetworkBus(bridge);
  });
  fuzz::Check(end.kind == sim::BootEnd::kCompleted, "a probe ended the boot");

  unsigned first = (range >> 16) & 0xFF, last = range >> 24, offset = (token >> 8) & 0x1F;
  unsigned bus = last < first + offset ? 0 : first + offset;
  fuzz::Check(port == (bus << 8 | (token & 0xFF)),
              "a root port on another bus than its range gives");

  uint8_t s = static_cast<uint8_t>(fabric.ConfigRead(bridge, 0x19, 1));
  uint8_t u = static_cast<uint8_t>(fabric.ConfigRead(bridge, 0x1A, 1));
  unsigned want = u;
  while (want > s && ModelByte(fabric, static_cast<uint8_t>(want), 0x00) == 0xFF) --want;
  fuzz::Check(deepest == want, "not the deepest bus that answers");
  for (const auto &[b, reads] : BusReads(boot.machine, start, 0x00))
    fuzz::Check(reads == 1 && b > s && b <= u, "a bus probed twice or outside the bridge's range");

  unsigned wantNetwork = 0xFF;
  if (!(s == 0xFF && u == 0xFF))
    for (unsigned b = s; b <= u && wantNetwork == 0xFF; ++b)
      if (ModelByte(fabric, static_cast<uint8_t>(b), 0x0B) == 0x02) wantNetwork = b;
  fuzz::Check(network == wantNetwork, "not the first network bus below the bridge");
  for (const auto &[b, reads] : BusReads(boot.machine, afterDeepest, 0x0B))
    fuzz::Check(reads == 1 && b >= s && b <= u, "a bus looked at twice or outside the range");
  return 0;
}
