// The PCIe probes of the driver, run on the firmware stack against the virtual fabric.
#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <tuple>
#include <utility>
#include <vector>

#include "pcie/pcie_test_support.h"
#include "policy/pcie_probes.h"
#include "support/board_fixture.h"

namespace {

using test::Access;
using test::Bridge;
using test::Endpoint;

// Runs the driver's PCIe probes as firmware on a simulated board and checks both their results and
// the hardware accesses they make. A case describes its functions in config, boots, marks the end
// of the trace, calls the probe inside Firmware() and then reads the trace from the mark on. The
// bus probes and the token translation show up as ECAM accesses in the "mmio" category, the
// capability walk as port accesses in the "io" category. Both the values and the order of these
// accesses are part of what is tested.
constexpr uint16_t kBridge = PciAddress(0x01, 1, 0);

// The functions below the bridge, the bus the probe must return, and the buses it must look at, in
// order. An empty probed list means that the bridge's own registers have to settle the answer.
struct BusCase {
  const char *name;
  bool bridge_present;
  uint8_t secondary, subordinate;
  std::vector<sim::PcieFunctionDescription> below;
  uint8_t expected;
  std::vector<unsigned> probed;
};

class PcieProbesTest : public test::BoardTest {
 protected:
  // Each case: the bridge at 01:01.0 with the functions below it, the probe's result and the
  // buses it looked at (single-byte reads of the register at offset).
  void RunBusCases(const std::vector<BusCase> &cases, UINT8 (*probe)(UINT16), unsigned offset) {
    for (const auto &c : cases) {
      SCOPED_TRACE(c.name);
      // Assigning the whole list drops the functions of the previous case. NewBoot() comes after
      // it so that the new description takes effect.
      config.pcie.functions = c.below;
      if (c.bridge_present)
        config.pcie.functions.push_back(Bridge(0x01, 1, c.secondary, c.subordinate));
      NewBoot();
      // The mark is an index into the event list of this boot's machine, so it is taken after
      // NewBoot() and before the probe runs.
      size_t mark = test::TraceMark(boot().machine);
      // No case expects bus 0, so a probe that never ran would show as a failure.
      UINT8 bus = 0;
      Firmware([&] { bus = probe(kBridge); });
      EXPECT_EQ(bus, c.expected);
      EXPECT_EQ(BusesProbed(mark, offset), c.probed);
    }
  }

  // Single-byte ECAM reads of device 0 function 0 of a bus since the mark: the buses the probe
  // looked at. A read of another width is not a probe of that byte and shows as a missing bus.
  std::vector<unsigned> BusesProbed(size_t mark, unsigned offset) {
    std::vector<unsigned> buses;
    for (const Access &a : test::AccessesSince(boot().machine, mark, "mmio")) {
      // With the base removed, bits 27..20 are the bus and the low 20 bits hold device, function
      // and register. A read at 0xE0600000 gives bus 6. The probe's reads of the bridge at 01:01.0
      // have low bits such as 0x08019 and are filtered out.
      uint64_t ecam = a.address - kEcamBase;
      if (a.op == "read" && a.bits == 8 && (ecam & 0xFFFFF) == offset)
        buses.push_back(static_cast<unsigned>(ecam >> 20));
    }
    return buses;
  }
  // The values written to 0xCF8 since the mark, each a 32-bit output followed at once by a
  // 32-bit input from 0xCFC; an access of another width or order shows as a missing address.
  std::vector<uint32_t> ConfigAddresses(size_t mark) {
    std::vector<uint32_t> out;
    auto io = test::AccessesSince(boot().machine, mark, "io");
    // Written as i + 1 < size() because size() - 1 would wrap around on an empty list.
    for (size_t i = 0; i + 1 < io.size(); ++i) {
      const Access &address = io[i], &data = io[i + 1];
      if (address.op == "out" && address.bits == 32 && address.address == 0xCF8 &&
          data.op == "in" && data.bits == 32 && data.address == 0xCFC)
        out.push_back(static_cast<uint32_t>(address.value));
    }
    return out;
  }
};

TEST(PcieAddressTest, EcamAddressOfARegister) {
  // The terms add up to 0xE121D019: 1 MiB per bus, 32 KiB per device and 4 KiB per function.
  EXPECT_EQ(EcamAddress(PciAddress(0x12, 3, 5), 0x19),
            0xE0000000u + 0x12 * 0x100000 + 3 * 0x8000 + 5 * 0x1000 + 0x19);
  // The highest bus, device, function and register give the last byte of the 256 MiB window.
  EXPECT_EQ(EcamAddress(0xFFFF, 0xFFF), 0xEFFFFFFFu);
}

// A token, the bus range of the one root complex it refers to, and the port address expected from
// them.
struct TokenCase {
  const char *name;
  unsigned root_complex;
  uint8_t first, last;
  bool reported;  // whether the chip reports a range for that root complex
  uint32_t token;
  uint16_t expected;
};

TEST_F(PcieProbesTest, TranslateRootPortTokenUsesTheRootComplexBusRange) {
  // Bits 15..13 of a token select the root complex, bits 12..8 are added to its first bus, and the
  // low byte is device and function. Token 0x2208 means root complex 1, offset 2, device and
  // function 0x08: 0x40 + 2 gives 0x4208. A sum past the last bus makes the bus 0 but keeps the
  // low byte. It must be compared in more than 8 bits: 0xFE + 0x1F is 0x11D, which would wrap to
  // 0x1D.
  const std::vector<TokenCase> cases = {
      {"offset within the range", 1, 0x40, 0x7F, true, 0x2208, 0x4208},
      {"offset at the last bus", 2, 0x80, 0x83, true, 0x4308, 0x8308},
      {"offset past the last bus gives bus 0", 2, 0x80, 0x82, true, 0x4308, 0x0008},
      {"no 8-bit wrap-around past bus 255", 3, 0xFE, 0xFF, true, 0x7F10, 0x0010},
      {"token 0 gives root complex 0's first bus", 0, 0x10, 0x1F, true, 0, 0x1000},
      {"token 0 with a reversed range gives 0", 0, 0x10, 0x05, true, 0, 0},
      {"upper half ignored, root complex 7", 7, 0xE0, 0xFF, true, 0xABCDE508, 0xE508},
      {"range not reported reads as 00-00", 1, 0, 0, false, 0x2208, 0x0008},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    // Leaves the tested root complex as the only one described, or none at all for the case
    // without a reported range.
    config.pcie.root_complexes.clear();
    if (c.reported) config.pcie.root_complexes.push_back({c.root_complex, c.first, c.last});
    NewBoot();
    // No case expects 0xAAAA, so a result that was never assigned cannot pass.
    UINT16 port = 0xAAAA;
    Firmware([&] { port = TranslateRootPortToken(c.token); });
    EXPECT_EQ(port, c.expected);
  }
}

TEST_F(PcieProbesTest, TranslateRootPortTokenReadsTheBusRangeThroughTheHostBridge) {
  config.pcie.root_complexes = {{1, 0x40, 0x7F}};
  size_t mark = test::TraceMark(boot().machine);
  Firmware([&] { TranslateRootPortToken(0x2208); });
  auto accesses = test::AccessesSince(boot().machine, mark, "mmio");
  // Exactly three accesses: any extra read or write fails here, before the loop indexes the list.
  ASSERT_EQ(accesses.size(), 3u);
  // The index for root complex 1 has to be written before the data register is read. The value
  // read carries last bus 0x7F in the top byte and first bus 0x40 below it.
  const std::vector<std::tuple<std::string, unsigned, uint64_t, uint64_t>> expected = {
      {"write", 32, 0xE00000C0, 0},
      {"write", 32, 0xE00000C4, 0x1C0A4},
      {"read", 32, 0xE00000C8, 0x7F400000}};
  for (size_t i = 0; i < expected.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_EQ(accesses[i].op, std::get<0>(expected[i]));
    EXPECT_EQ(accesses[i].bits, std::get<1>(expected[i]));
    EXPECT_EQ(accesses[i].address, std::get<2>(expected[i]));
    EXPECT_EQ(accesses[i].value, std::get<3>(expected[i]));
  }
}

TEST_F(PcieProbesTest, FindDeepestPresentBus) {
  // The search runs down from the subordinate bus and stops above the secondary bus, which is the
  // answer when nothing else responds. For buses 2 to 6 with functions on 3 and 4 it looks at 6, 5
  // and 4. The absent-bridge case puts a function on bus 0xFF, so that a probe taking the all-ones
  // bus numbers at face value would find something there.
  const std::vector<BusCase> cases = {
      {"secondary equals subordinate: that bus, no probe", true, 5, 5, {Endpoint(5, 0, 0)}, 5, {}},
      {"subordinate populated: one probe",
       true,
       2,
       6,
       {Endpoint(6, 0, 0), Endpoint(3, 0, 0)},
       6,
       {6}},
      {"highest populated bus below an empty top",
       true,
       2,
       6,
       {Endpoint(3, 0, 0), Endpoint(4, 0, 0)},
       4,
       {6, 5, 4}},
      {"only device 0 function 0 counts",
       true,
       2,
       4,
       {Endpoint(4, 1, 0), Endpoint(4, 0, 1)},
       2,
       {4, 3}},
      {"nothing answers: the secondary bus, not probed",
       true,
       2,
       4,
       {Endpoint(2, 0, 0)},
       2,
       {4, 3}},
      {"subordinate below secondary: the subordinate bus, no probe", true, 6, 3, {}, 3, {}},
      {"absent bridge: 0xFF, no probe", false, 0, 0, {Endpoint(0xFF, 0, 0)}, 0xFF, {}},
  };
  // Presence is judged by the byte at 0x00, the low byte of the vendor ID, which reads 0xFF when
  // no function is there.
  RunBusCases(cases, FindDeepestPresentBus, 0x00);
}

TEST_F(PcieProbesTest, FindNetworkBus) {
  std::vector<unsigned> f0_to_ff;
  // The counter is wider than a byte, since an 8-bit one could never exceed 0xFF and the loop
  // would not end.
  for (unsigned b = 0xF0; b <= 0xFF; ++b) f0_to_ff.push_back(b);
  // Base class 0x01 instead of 0x02: a function that is present but must not be taken for a
  // network device.
  const auto storage = [](uint8_t bus) { return Endpoint(bus, 0, 0, 0x010802); };
  // This search runs upwards and includes the secondary bus, the opposite of
  // FindDeepestPresentBus. The result 0xFF can mean either none found or a find on bus 255, so the
  // last two cases share result and probed buses. They also check that the walk ends after bus 255
  // instead of wrapping to 0.
  const std::vector<BusCase> cases = {
      {"lowest of several network buses",
       true,
       2,
       8,
       {storage(2), Endpoint(5, 0, 0), Endpoint(3, 0, 0)},
       3,
       {2, 3}},
      {"the secondary bus itself counts", true, 2, 4, {Endpoint(2, 0, 0)}, 2, {2}},
      {"only device 0 function 0 counts",
       true,
       2,
       3,
       {Endpoint(2, 1, 0), Endpoint(3, 0, 1)},
       0xFF,
       {2, 3}},
      {"absent bridge: 0xFF, no probe", false, 0, 0, {Endpoint(0xFF, 0, 0)}, 0xFF, {}},
      {"secondary above subordinate: no bus looked at", true, 6, 3, {Endpoint(4, 0, 0)}, 0xFF, {}},
      {"subordinate 255: each bus once, then none",
       true,
       0xF0,
       0xFF,
       {storage(0xFF)},
       0xFF,
       f0_to_ff},
      {"network on bus 255: found on the last probe",
       true,
       0xF0,
       0xFF,
       {Endpoint(0xFF, 0, 0)},
       0xFF,
       f0_to_ff},
  };
  // The byte at 0x0B is the base class, 0x02 for the default Endpoint.
  RunBusCases(cases, FindNetworkBus, 0x0B);
}

// Both bus probes read the bridge's secondary and subordinate bus numbers as single bytes, in
// that order, before they look at any bus.
TEST_F(PcieProbesTest, BridgeBusNumbersAreReadAsSingleBytes) {
  const std::vector<std::pair<const char *, std::function<UINT8()>>> probes = {
      {"FindDeepestPresentBus", [] { return FindDeepestPresentBus(kBridge); }},
      {"FindNetworkBus", [] { return FindNetworkBus(kBridge); }},
  };
  for (const auto &[name, probe] : probes) {
    SCOPED_TRACE(name);
    // A network function on bus 3 between 2 and 4 makes both probes return 3: one comes down from
    // 4, the other up from 2.
    config.pcie.functions = {Bridge(0x01, 1, 2, 4), Endpoint(3, 0, 0)};
    NewBoot();
    size_t mark = test::TraceMark(boot().machine);
    UINT8 bus = 0;
    Firmware([&] { bus = probe(); });
    EXPECT_EQ(bus, 3);
    auto accesses = test::AccessesSince(boot().machine, mark, "mmio");
    // More reads follow as the buses are probed, so only a minimum is required.
    ASSERT_GE(accesses.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(accesses[i].op, "read");
      EXPECT_EQ(accesses[i].bits, 8u);
      // Register 0x19 holds the secondary bus and 0x1A the subordinate bus, hence the values 2 and
      // then 4.
      EXPECT_EQ(accesses[i].address, EcamAddress(kBridge, 0x19 + i));
      EXPECT_EQ(accesses[i].value, i == 0 ? 2u : 4u);
    }
  }
}

// An empty pointer leaves the capabilities pointer to the fabric; the cases expect it to lead to
// the first capability, or to be 0 without any.
struct VpdCase {
  const char *name;
  bool present;
  std::vector<sim::PcieCapabilityDescription> capabilities;
  std::optional<uint8_t> pointer;
  uint8_t expected;
  std::vector<uint8_t> registers;  // register numbers sent through 0xCF8, in order
};

// Fills every dword from 0x40 to 0xFC, which makes 48 linked entries, the longest list without a
// repeat. Only the last one carries last_id and a next pointer of 0.
std::vector<sim::PcieCapabilityDescription> FullList(uint8_t last_id) {
  std::vector<sim::PcieCapabilityDescription> list;
  // The offset is kept in an unsigned, because 0xFC + 4 would wrap to 0 in a byte and the loop
  // would go on.
  for (unsigned off = 0x40; off <= 0xFC; off += 4)
    list.push_back({static_cast<uint8_t>(off), off == 0xFC ? last_id : uint8_t{0x09},
                    static_cast<uint8_t>(off == 0xFC ? 0 : off + 4)});
  return list;
}

// Builds the register sequence of a walk that never reaches an end: the head once, then the cycle
// repeated up to total entries. The cycle must not be empty if the head is shorter than total.
std::vector<uint8_t> Walk(std::vector<uint8_t> head, size_t total,
                          const std::vector<uint8_t> &cycle) {
  for (size_t i = 0; head.size() < total; ++i) head.push_back(cycle[i % cycle.size()]);
  return head;
}

TEST_F(PcieProbesTest, FindVpdCapability) {
  // The pointer register and 48 capabilities, 49 addresses in all. The walks that never end are
  // cut off at this same length.
  std::vector<uint8_t> full_walk = {0x34};
  for (unsigned off = 0x40; off <= 0xFC; off += 4) full_walk.push_back(static_cast<uint8_t>(off));
  // The walk ends at the VPD ID 0x03, at a next pointer of 0, or after 48 steps. In the last case
  // the list leads back to 0x34, and the expected sequence 0x34, 0x40, 0x34 and so on shows that
  // this register is read as the pointer again, not as a capability header with ID 0x40.
  const std::vector<VpdCase> cases = {
      {"found after two others",
       true,
       {{0x40, 0x01, 0x50}, {0x50, 0x05, 0x60}, {0x60, 0x03, 0x70}, {0x70, 0x10, 0}},
       std::nullopt,
       0x60,
       {0x34, 0x40, 0x50, 0x60}},
      {"no VPD: 0 after the next pointer 0",
       true,
       {{0x40, 0x01, 0x50}, {0x50, 0x10, 0}},
       std::nullopt,
       0,
       {0x34, 0x40, 0x50}},
      {"no capability list: the walk reads the header from 0",
       true,
       {},
       std::nullopt,
       0,
       {0x34, 0x00, 0x15}},
      {"register number with low bits set goes out as is",
       true,
       {{0x40, 0x03, 0}},
       0x42,
       0x42,
       {0x34, 0x42}},
      {"48 capabilities, VPD last: found", true, FullList(0x03), std::nullopt, 0xFC, full_walk},
      {"48 capabilities, no VPD: 0", true, FullList(0x11), std::nullopt, 0, full_walk},
      {"absent function: 0xFF leads to itself, 0 after 48",
       false,
       {},
       std::nullopt,
       0,
       Walk({0x34}, 49, {0xFF})},
      {"a cycle: 0 after 48",
       true,
       {{0x40, 0x01, 0x50}, {0x50, 0x05, 0x40}},
       std::nullopt,
       0,
       Walk({0x34}, 49, {0x40, 0x50})},
      {"back to the pointer: 0 after 48",
       true,
       {{0x40, 0x01, 0x34}},
       std::nullopt,
       0,
       Walk({}, 49, {0x34, 0x40})},
  };
  constexpr uint16_t kFunction = PciAddress(0x02, 0, 0);
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    config.pcie.functions.clear();
    if (c.present) {
      // The ID matters to the case without a list: pointer 0 makes the walk read this dword as a
      // capability, with ID 0xB3 and next pointer 0x15. The dword at 0x14 then reads 0 and ends
      // the walk.
      auto f = Endpoint(0x02, 0, 0, 0x020000, 0x101515B3);
      f.capabilities = c.capabilities;
      f.capabilities_pointer = c.pointer;
      config.pcie.functions.push_back(f);
    }
    NewBoot();
    size_t mark = test::TraceMark(boot().machine);
    // Differs from each expected offset, so an unassigned result fails.
    UINT8 offset = 0xAA;
    Firmware([&] { offset = FindVpdCapability(kFunction, 0x34); });
    EXPECT_EQ(offset, c.expected);
    std::vector<uint32_t> expected;
    // The register number goes in unmasked: 0x42 must appear as 0x80020042, even though the latch
    // itself drops the two low bits and the data comes from dword 0x40.
    for (uint8_t reg : c.registers) expected.push_back(0x80000000u + (kFunction << 8) + reg);
    EXPECT_EQ(ConfigAddresses(mark), expected);
  }
}

}  // namespace
