// The virtual PCIe fabric: one configuration space behind ECAM and ports 0xCF8/0xCFC.
#include <gtest/gtest.h>

#include <stdexcept>
#include <vector>

#include "pcie/pcie_test_support.h"
#include "sim/devices/pcie_fabric.h"
#include "support/board_fixture.h"

namespace {

using sim::PcieFabric;
using test::Bridge;
using test::Endpoint;

// Checks that the ECAM window and the port pair 0xCF8/0xCFC show one and the same configuration
// space. SetUp describes a small board in config, and the tests then reach the machine through
// boot(), so a test that alters the description does it before its first access. The Ecam and
// Legacy helpers turn a function number and a register offset into either kind of access, which
// lets a test write through one door and read through the other. The later tests cover the address
// latch, the host bridge's index and data registers, and a function model that overrides the
// access hooks.
constexpr uint16_t kNic = 0x0200;     // 02:00.0
constexpr uint16_t kAbsent = 0x0500;  // 05:00.0
// Function numbers pack the bus into bits 15..8, the device into bits 7..3 and the function into
// bits 2..0. Device 1 therefore shows as 0x08, and 01:01.0 is 0x0108.
constexpr uint16_t kPort = 0x0108;    // 01:01.0

class PcieFabricTest : public test::BoardTest {
 protected:
  void SetUp() override {
    auto nic = Endpoint(0x02, 0, 0, 0x020000, 0x15728086);
    nic.revision = 0x02;
    nic.subsystem = 0x0000091F;
    // Lies above 4 GiB, so it needs both BAR dwords: 0x10 reads 0xF0000004, the low half plus the
    // 64-bit type bits, and 0x14 reads 0x12.
    nic.bar0 = 0x12F0000000;
    nic.bar0_64 = true;
    nic.rom = 0xFFFE0000;
    // Each entry is offset, ID, next. The first one reads as the word 0x5001 at 0x40: ID 0x01 in
    // the low byte, next pointer 0x50 above it.
    nic.capabilities = {{0x40, 0x01, 0x50}, {0x50, 0x03, 0}};
    // Offsets from 0x100 up are out of reach of Legacy, which keeps only eight bits of the offset,
    // so these bytes are checked through ECAM alone.
    nic.bytes = {{0x140, {0x66, 0x55, 0x44, 0xFE, 0xFF, 0x33, 0x22, 0x11}}};
    // The second function at 02:00.1 goes with the multi-function bit expected in the NIC's header
    // type: 0x80 at 0x0E for 02:00.0, but 0x00 for 02:00.1.
    config.pcie.functions = {Bridge(0x01, 1, 0x02, 0x03), nic, Endpoint(0x02, 0, 1)};
    // Index, first bus, last bus. The indices 3 to 7 are left out on purpose, so that a test can
    // ask for a range nobody described.
    config.pcie.root_complexes = {{0, 0x00, 0x3F}, {1, 0x40, 0x7F}, {2, 0x80, 0xBF}};
  }
  sim::Machine &machine() { return boot().machine; }
  // Each function owns 4 KiB of the window, hence the shift by 12: register 0x10 of 02:00.0 lies
  // at kEcamBase + 0x200010.
  uint32_t Ecam(uint16_t function, uint16_t offset, unsigned bytes) {
    return static_cast<uint32_t>(
        machine().MemRead(PcieFabric::kEcamBase + (function << 12) + offset, bytes));
  }
  void EcamWrite(uint16_t function, uint16_t offset, unsigned bytes, uint32_t value) {
    machine().MemWrite(PcieFabric::kEcamBase + (function << 12) + offset, bytes, value);
  }
  // Through the legacy ports: the dword's address to 0xCF8, the access at 0xCFC + the byte lane.
  uint32_t Legacy(uint16_t function, uint16_t offset, unsigned bytes) {
    // Bit 31 enables the access. For offset 0x06 of the NIC the latch gets 0x80020004 and the data
    // is read at port 0xCFE, two byte lanes up.
    machine().IoWrite(0xCF8, 4, 0x80000000u | function << 8 | (offset & 0xFC));
    return machine().IoRead(0xCFC + (offset & 3), bytes);
  }
  void LegacyWrite(uint16_t function, uint16_t offset, unsigned bytes, uint32_t value) {
    // The latch must be set before the data port is touched, because the data port acts on
    // whatever address was latched last.
    machine().IoWrite(0xCF8, 4, 0x80000000u | function << 8 | (offset & 0xFC));
    machine().IoWrite(0xCFC + (offset & 3), bytes, value);
  }
};

TEST_F(PcieFabricTest, BothDoorsReadTheHeaderTheBoardDescribes) {
  struct Row {
    uint16_t function, offset;
    unsigned bytes;
    uint32_t expected;
  };
  // Multi-byte values are little-endian. The bridge's bus numbers 1, 2 and 3 at 0x18..0x1A read as
  // 0x00030201, and the NIC's revision 0x02 sits below class 0x020000 in 0x02000002. Function
  // 0x0000 is the host bridge, which answers although SetUp does not list it among the functions.
  const std::vector<Row> rows = {
      {kNic, 0x00, 4, 0x15728086}, {kNic, 0x02, 2, 0x1572},       {kNic, 0x06, 2, 0x0010},
      {kNic, 0x08, 4, 0x02000002}, {kNic, 0x0B, 1, 0x02},         {kNic, 0x09, 2, 0x0000},
      {kNic, 0x0E, 1, 0x80},       {kNic, 0x10, 4, 0xF0000004},   {kNic, 0x14, 4, 0x12},
      {kNic, 0x2C, 4, 0x0000091F}, {kNic, 0x30, 4, 0xFFFE0000},   {kNic, 0x34, 1, 0x40},
      {kNic, 0x40, 2, 0x5001},     {kNic, 0x51, 1, 0x00},         {kNic, 0x0A, 2, 0x0200},
      {kPort, 0x0E, 1, 0x01},      {kPort, 0x08, 4, 0x06040000},  {kPort, 0x18, 4, 0x00030201},
      {0x0201, 0x0E, 1, 0x00},     {0x0000, 0x00, 4, 0x14801022}, {0x0000, 0x0B, 1, 0x06},
  };
  for (const auto &r : rows) {
    SCOPED_TRACE(testing::Message()
                 << std::hex << r.function << " @" << r.offset << " x" << r.bytes);
    EXPECT_EQ(Ecam(r.function, r.offset, r.bytes), r.expected);
    EXPECT_EQ(Legacy(r.function, r.offset, r.bytes), r.expected);
  }
}

TEST_F(PcieFabricTest, ExtendedBytesThroughEcam) {
  std::vector<uint8_t> got;
  for (uint16_t off = 0x140; off < 0x148; ++off)
    got.push_back(static_cast<uint8_t>(Ecam(kNic, off, 1)));
  EXPECT_EQ(got, (std::vector<uint8_t>{0x66, 0x55, 0x44, 0xFE, 0xFF, 0x33, 0x22, 0x11}));
  EXPECT_EQ(Ecam(kNic, 0x144, 4), 0x112233FFu);
  // The rest of the extended space reads zeros, on a function the board gives bytes there and on
  // one it gives none.
  EXPECT_EQ(Ecam(kNic, 0x13C, 4), 0u);
  EXPECT_EQ(Ecam(kNic, 0xFFC, 4), 0u);
  EXPECT_EQ(Ecam(kPort, 0x140, 4), 0u);
  EXPECT_EQ(Legacy(kPort, 0xFC, 4), 0u);
}

TEST_F(PcieFabricTest, AWriteThroughOneDoorReadsBackThroughTheOther) {
  LegacyWrite(kNic, 0x04, 2, 0xFFFF);  // only the implemented command bits take it
  EXPECT_EQ(Ecam(kNic, 0x04, 2), 0x0547u);
  // A one-byte write replaces only the low half of the command register: 0x0547 becomes 0x0506,
  // which the next line sees below status 0x0010.
  EcamWrite(kNic, 0x04, 1, 0x06);
  EXPECT_EQ(Legacy(kNic, 0x04, 4), 0x00100506u);  // status above the command register
  EcamWrite(kPort, 0x1A, 1, 0x09);                // bus numbers of a bridge are writable
  EXPECT_EQ(Legacy(kPort, 0x1A, 1), 0x09u);
  LegacyWrite(kNic, 0x00, 4, 0);  // IDs, class and BAR are read-only
  // The all-ones write with which software usually sizes a BAR leaves the address in place here,
  // so no size mask comes back.
  EcamWrite(kNic, 0x10, 4, 0xFFFFFFFF);
  EcamWrite(kNic, 0x141, 1, 0);
  EXPECT_EQ(Ecam(kNic, 0x00, 4), 0x15728086u);
  EXPECT_EQ(Legacy(kNic, 0x10, 4), 0xF0000004u);
  EXPECT_EQ(Ecam(kNic, 0x141, 1), 0x55u);
}

TEST_F(PcieFabricTest, AnAbsentFunctionReadsAllOnesAndDropsWrites) {
  for (unsigned bytes : {1u, 2u, 4u}) {
    SCOPED_TRACE(bytes);
    // Four bytes need their own case, since shifting a 32-bit value by 32 is undefined. One byte
    // gives 0xFF and two give 0xFFFF.
    uint32_t ones = bytes == 4 ? 0xFFFFFFFF : (1u << (8 * bytes)) - 1;
    EcamWrite(kAbsent, 0x04, bytes, 0);
    LegacyWrite(kAbsent, 0x04, bytes, 0);
    EXPECT_EQ(Ecam(kAbsent, 0x04, bytes), ones);
    EXPECT_EQ(Legacy(kAbsent, 0x06, bytes), ones);
    // The last dword of the last function on bus 255, at the very end of the ECAM window.
    EXPECT_EQ(Ecam(0xFFFF, 0xFFC, bytes), ones);
  }
  // The dropped writes must not have created a function either.
  EXPECT_EQ(boot().pcie_fabric->Find(kAbsent), nullptr);
}

TEST_F(PcieFabricTest, TheAddressLatch) {
  machine().IoWrite(0xCF8, 4, 0x80020043);
  EXPECT_EQ(machine().IoRead(0xCF8, 4), 0x80020040u) << "bits 1..0 read as zero";
  EXPECT_EQ(machine().IoRead(0xCFC, 2), 0x5001u) << "the register is the dword of bits 7..2";
  machine().IoWrite(0xCF8, 1, 0x00);
  machine().IoWrite(0xCF8, 2, 0x0000);
  EXPECT_EQ(machine().IoRead(0xCF8, 4), 0x80020040u) << "narrow writes do not reach the latch";
  // The same NIC address without bit 31.
  machine().IoWrite(0xCF8, 4, 0x00020000);
  EXPECT_EQ(machine().IoRead(0xCFC, 4), 0xFFFFFFFFu) << "enable bit clear: nothing answers";
  machine().IoWrite(0xCFC, 4, 0);
  EXPECT_EQ(Ecam(kNic, 0x00, 4), 0x15728086u);
}

TEST_F(PcieFabricTest, HostBridgeIndexAndDataThroughBothDoors) {
  // Access to the indirect registers goes in order: 0xC0 is cleared, the index goes to 0xC4, and
  // the data is then read or written at 0xC8.
  EcamWrite(0, 0xC0, 4, 0);
  EcamWrite(0, 0xC4, 4, 0x1C0A4);
  // The first bus is in bits 23..16 and the last bus in bits 31..24, so root complex 1 with
  // 0x40..0x7F gives 0x7F400000. Root complex 2 follows one dword further, at index 0x1C0A8.
  EXPECT_EQ(Ecam(0, 0xC8, 4), 0x7F400000u);
  LegacyWrite(0, 0xC4, 4, 0x1C0A8);
  EXPECT_EQ(Legacy(0, 0xC8, 4), 0xBF800000u);
  EXPECT_EQ(Legacy(0, 0xCB, 1), 0xBFu) << "last bus in the top byte";
  EXPECT_EQ(Ecam(0, 0xC4, 4), 0x1C0A8u) << "the index reads back";
  EcamWrite(0, 0xC4, 4, 0x1C0BC);
  EXPECT_EQ(Ecam(0, 0xC8, 4), 0u) << "a root complex the board leaves out";
  EcamWrite(0, 0xC4, 4, 0x12340);
  EcamWrite(0, 0xC8, 4, 0xCAFEF00D);
  // A byte write to 0xC9 touches only bits 15..8 of the indirect register, turning 0xCAFEF00D into
  // 0xCAFE550D.
  EcamWrite(0, 0xC8 + 1, 1, 0x55);
  EXPECT_EQ(Legacy(0, 0xC8, 4), 0xCAFE550Du);
  EXPECT_EQ(boot().pcie_fabric->HostBridge().Indirect(0x12340), 0xCAFE550Du);
}

TEST_F(PcieFabricTest, TheHostBridgeAsTheBoardDescribesIt) {
  // Replaces the default host bridge and has to come before the first access, which boots the
  // machine.
  config.pcie.host_bridge = {.id = 0x14501022,
                             .primary = 0x00,
                             .secondary = 0x01,
                             .subordinate = 0x3F,
                             .bar0 = 0xF8000000,
                             .bar0_64 = false};
  EXPECT_EQ(Ecam(0, 0x00, 4), 0x14501022u);
  // The mask drops the byte at 0x1B, leaving subordinate 0x3F, secondary 0x01 and primary 0x00.
  EXPECT_EQ(Legacy(0, 0x18, 4) & 0xFFFFFF, 0x3F0100u);
  EXPECT_EQ(Ecam(0, 0x10, 4), 0xF8000000u);
  EXPECT_EQ(Ecam(0, 0x0B, 1), 0x06u) << "a bridge by class";
  EcamWrite(0, 0x19, 1, 0x22);
  EXPECT_EQ(Ecam(0, 0x19, 1), 0x01u) << "read-only on the host bridge";
  EcamWrite(0, 0xC0, 4, 0);
  EcamWrite(0, 0xC4, 4, 0x1C0A4);
  EXPECT_EQ(Ecam(0, 0xC8, 4), 0x7F400000u) << "the bus ranges as before";
}

// A function with behaviour: counts its accesses and answers a register of its own.
class CountingFunction : public sim::PcieFunction {
 public:
  // One hook call. The defaulted comparison lets a test compare the whole log with an expected
  // vector.
  struct Seen {
    char kind;
    uint16_t offset;
    unsigned bytes;
    uint32_t value;
    bool operator==(const Seen &) const = default;
  };
  std::vector<Seen> seen;

 protected:
  // Gets the stored value and returns what the reader will see. The access is logged first, so
  // register 0x60 answers with a count that includes the read itself.
  uint32_t OnConfigRead(uint16_t offset, unsigned bytes, uint32_t stored) override {
    seen.push_back({'r', offset, bytes, stored});
    return offset == 0x60 ? static_cast<uint32_t>(seen.size()) : stored;
  }
  // Gets the value as the writer sent it, before the writable mask is applied, so writes that
  // store nothing are logged too.
  void OnConfigWrite(uint16_t offset, unsigned bytes, uint32_t value) override {
    seen.push_back({'w', offset, bytes, value});
  }
};

TEST_F(PcieFabricTest, FunctionHooksSeeEveryAccessOfBothDoors) {
  // The fabric takes ownership of the model. The returned reference is used to set it up and to
  // read its log afterwards.
  auto &model = boot().pcie_fabric->Add(0x0300, std::make_unique<CountingFunction>());
  // Setting registers directly does not go through the hooks: the log expected below starts with
  // the first ECAM read.
  model.SetDword(0x00, 0x12345678);
  model.SetWritable(0x64, 4, 0x0000FFFF);
  EXPECT_EQ(Ecam(0x0300, 0x00, 4), 0x12345678u);
  EXPECT_EQ(Legacy(0x0300, 0x60, 4), 2u);
  // Aims at the upper half of the dword, where no bit is writable. The hook sees the write, yet
  // the later read finds those bits still zero.
  LegacyWrite(0x0300, 0x66, 2, 0xBEEF);
  EcamWrite(0x0300, 0x64, 2, 0xBEEF);
  EXPECT_EQ(Ecam(0x0300, 0x64, 4), 0x0000BEEFu) << "only writable bits are stored";
  using Seen = CountingFunction::Seen;
  EXPECT_EQ(model.seen, (std::vector<Seen>{{'r', 0x00, 4, 0x12345678},
                                           {'r', 0x60, 4, 0},
                                           {'w', 0x66, 2, 0xBEEF},
                                           {'w', 0x64, 2, 0xBEEF},
                                           {'r', 0x64, 4, 0xBEEF}}));
  // Address 0 already belongs to the host bridge, and a second function there is refused.
  EXPECT_THROW(boot().pcie_fabric->Add(0x0000, std::make_unique<CountingFunction>()),
               std::invalid_argument);
}

}  // namespace
