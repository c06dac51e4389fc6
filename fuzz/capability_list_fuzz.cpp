// The VPD capability search over a function whose configuration space is fuzzed bytes. Whatever
// the pointers say (cycles, pointers back to the capabilities pointer, all ones), the walk makes
// at most the pointer read and kMaxCapabilities more, and returns 0 or a register it read. The
// report's walk of the same lists (lspci-like detail) ends as well.
//
// Input: an options byte, a start register byte (used when options bit 0 is set; 0x34 else),
// then up to 256 configuration bytes from offset 0 (the rest stays as the header left it).
#include <cstdint>
#include <set>
#include <vector>

#include "fuzz_support.h"
#include "pcie/pcie_test_support.h"
#include "policy/pcie_probes.h"
#include "sim/report/pci_detail.h"

namespace {

constexpr uint16_t kFunction = PciAddress(0x02, 0, 0);

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t options = in.Byte();
  uint8_t start = in.Byte();
  if ((options & 1) == 0) start = 0x34;
  std::vector<uint8_t> space = in.Bytes(256);

  sim::BoardConfig config;
  sim::PcieFunctionDescription function;
  function.bus = 0x02;
  function.id = 0x101515B3;
  function.class_code = 0x020000;
  if (!space.empty()) function.bytes.push_back({0, space});
  config.pcie.functions.push_back(function);
  fuzz::Board board(config, fuzz::Board::Trace::kOn);

  size_t mark = test::TraceMark(board.boot().machine);
  UINT8 found = 0xAA;
  sim::BootEnd end = board.Firmware([&] { found = FindVpdCapability(kFunction, start); });
  fuzz::Check(end.kind == sim::BootEnd::kCompleted, "the capability walk ended the boot");

  std::set<uint8_t> visited;
  size_t reads = 0;
  for (const test::Access &a : test::AccessesSince(board.boot().machine, mark, "io")) {
    if (a.op != "out" || a.address != 0xCF8) continue;
    ++reads;
    fuzz::Check(((a.value >> 8) & 0xFFFF) == kFunction, "a read of another function");
    visited.insert(static_cast<uint8_t>(a.value));
  }
  fuzz::Check(reads >= 1 && reads <= kMaxCapabilities + 1, "an unbounded capability walk");
  fuzz::Check(found == 0 || visited.count(found) == 1, "an offset the walk never read");

  nlohmann::json detail = sim::PcieFunctionDetail(*board.boot().pcie_fabric->Find(kFunction));
  fuzz::Check(detail["capabilities"].size() <= 48, "an unbounded capability list in the report");
  return 0;
}
