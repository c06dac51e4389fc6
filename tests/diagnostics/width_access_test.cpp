// Width-coded port and memory access and the register accessors on the virtual board.
#include "diagnostics/width_access.h"

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "sim/devices/post_code_display.h"
#include "support/board_fixture.h"

namespace {

using sim::HaltProbeAnswer;

// One recorded access, with its offset relative to the start of the claimed range. Reads carry the
// value 0, since only a write brings data.
struct Access {
  uint64_t offset;
  unsigned bytes;
  uint64_t value;
  bool write;
};

// A device that answers every read with the bytes 0xD1 0xC2 0xB3 0xA4 and records every access.
class RecordingDevice : public sim::PortDevice, public sim::MmioDevice {
 public:
  static constexpr uint32_t kReadValue = 0xA4B3C2D1;
  // All four bytes come back whatever the width, so a routine that stores more than it was asked
  // to changes bytes beyond its value.
  uint32_t PortRead(uint16_t offset, unsigned bytes) override {
    accesses.push_back({offset, bytes, 0, false});
    return kReadValue;
  }
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override {
    accesses.push_back({offset, bytes, value, true});
  }
  uint64_t MmioRead(uint64_t offset, unsigned bytes) override {
    accesses.push_back({offset, bytes, 0, false});
    return kReadValue;
  }
  void MmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override {
    accesses.push_back({offset, bytes, value, true});
  }
  // Port and memory accesses share this list in the order they arrive, so an extra access of
  // either sort breaks the count in ExpectOneAccess.
  std::vector<Access> accesses;
};

constexpr uint16_t kUartPorts = 0x3F8;
// Offset 5 from the port base, and that is the offset the device should record. The memory address
// below gives 0x14 instead.
constexpr uint16_t kLineStatusPort = 0x3FD;
constexpr uint64_t kUartMmio = 0xFEDC9000;
constexpr uint64_t kLineStatusMmio = kUartMmio + 0x14;
constexpr size_t kAt = 5;  // odd offset of the value inside its guarded buffer
// Each byte differs from the others, so a wrong count or a swapped order changes the value that is
// compared.
constexpr uint8_t kSource[] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};

class WidthAccessTest : public test::BoardTest, public ::testing::WithParamInterface<uint32_t> {
 protected:
  // The ranges are claimed on the machine of the boot just made, so NewBoot has to come first.
  void SetUp() override {
    NewBoot();
    boot().machine.ClaimPorts(kUartPorts, 8, &device_, "test UART");
    boot().machine.ClaimMmio(kUartMmio, 0x1000, &device_, "test UART");
  }
  // The low seven bits give the width, and 3 stands for four bytes: 0x82 gives 2, while 3 and 0x83
  // both give 4.
  unsigned Bytes() const { return (GetParam() & 0x7F) == 3 ? 4 : GetParam() & 0x7F; }
  // Width 2 keeps the low 16 bits. The formula holds for the widths up to 4 used here; at 8 the
  // shift by 64 would be undefined.
  uint64_t Masked(uint64_t v) const { return v & ((1ull << (8 * Bytes())) - 1); }
  // The bytes a read of this width stores, little-endian.
  std::vector<uint8_t> ReadBytes() const {
    // Width 2 yields 0xD1 0xC2, the low bytes of the read value first.
    std::vector<uint8_t> out;
    for (unsigned i = 0; i < Bytes(); ++i)
      out.push_back(static_cast<uint8_t>(RecordingDevice::kReadValue >> (8 * i)));
    return out;
  }
  uint64_t SourceValue() const {
    uint64_t v = 0;
    // Only the low bytes of v are filled, the rest stay 0: on a little-endian host, width 2 gives
    // 0x2211 and width 4 gives 0x44332211.
    std::memcpy(&v, kSource, Bytes());
    return v;
  }
  void ExpectOneAccess(uint64_t offset, bool write, uint64_t value) {
    // A failed ASSERT leaves this helper only, which protects the index below; the calling test
    // carries on.
    ASSERT_EQ(device_.accesses.size(), 1u);
    const Access &a = device_.accesses[0];
    EXPECT_EQ(a.offset, offset);
    EXPECT_EQ(a.bytes, Bytes());
    EXPECT_EQ(a.write, write);
    // The recorded value of a read is a fixed 0 and says nothing about the routine, so only writes
    // compare it.
    if (write) {
      EXPECT_EQ(a.value, Masked(value));
    }
  }
  void ExpectStored(const std::vector<uint8_t> &buffer) {
    // For width 2 the range is 5 up to but not including 7. The second check compares the bytes
    // inside that range.
    EXPECT_TRUE(test::OnlyChanged(buffer, kAt, kAt + Bytes()));
    EXPECT_EQ(std::vector<uint8_t>(buffer.begin() + kAt, buffer.begin() + kAt + Bytes()),
              ReadBytes());
  }

  RecordingDevice device_;
};

TEST_P(WidthAccessTest, PortReadStoresExactlyItsWidth) {
  auto buffer = test::Guarded(16);
  Firmware([&] { PortRead(GetParam(), kLineStatusPort, buffer.data() + kAt); });
  ExpectOneAccess(kLineStatusPort - kUartPorts, false, 0);
  ExpectStored(buffer);
}

TEST_P(WidthAccessTest, PortWriteOutputsExactlyItsWidth) {
  Firmware([&] { PortWrite(GetParam(), kLineStatusPort, kSource); });
  ExpectOneAccess(kLineStatusPort - kUartPorts, true, SourceValue());
}

// The access count matters as much as the bytes: a read of four bytes split into smaller ones
// would store the same data, yet fail ExpectOneAccess.
TEST_P(WidthAccessTest, MemReadIsOneAccessStoringItsWidth) {
  auto buffer = test::Guarded(16);
  Firmware([&] { MemRead(GetParam(), kLineStatusMmio, buffer.data() + kAt); });
  ExpectOneAccess(kLineStatusMmio - kUartMmio, false, 0);
  ExpectStored(buffer);
}

TEST_P(WidthAccessTest, MemWriteIsOneAccessOfItsWidth) {
  Firmware([&] { MemWrite(GetParam(), kLineStatusMmio, kSource); });
  ExpectOneAccess(kLineStatusMmio - kUartMmio, true, SourceValue());
  // In plain memory, which is firmware memory, it writes exactly its bytes at the address.
  auto *plain = static_cast<uint8_t *>(boot().machine.Memory().Allocate(16));
  std::memset(plain, 0xA5, 16);
  Firmware([&] { MemWrite(GetParam(), reinterpret_cast<UINTN>(plain + kAt), kSource); });
  std::vector<uint8_t> memory(plain, plain + 16);
  EXPECT_TRUE(test::OnlyChanged(memory, kAt, kAt + Bytes()));
  EXPECT_EQ(0, std::memcmp(memory.data() + kAt, kSource, Bytes()));
  // The host's memory is not the board's: an address there has nothing behind it.
  auto host = test::Guarded(16);
  Firmware([&] { MemWrite(GetParam(), reinterpret_cast<UINTN>(host.data() + kAt), kSource); });
  EXPECT_TRUE(test::OnlyChanged(host, 0, 0));
}

// The three widths run with and without bit 0x80, and both forms must behave alike. The names use
// only letters, digits and underscores, as GoogleTest requires.
INSTANTIATE_TEST_SUITE_P(EveryWidthCode, WidthAccessTest,
                         ::testing::Values(1u, 2u, 3u, 0x81u, 0x82u, 0x83u),
                         [](const auto &info) { return fmt::format("code_0x{:X}", info.param); });

// A bad width code raises the routine's halt code; with a probe that lets AssertHalt return,
// nothing is accessed afterwards and the destination keeps its bytes.
class WidthAccessBadCodeTest : public test::BoardTest {};

TEST_F(WidthAccessBadCodeTest, RaisesItsHaltCodeAndAccessesNothing) {
  struct Routine {
    const char *name;
    uint32_t halt_code;
    // One signature fits the four routines; the port ones leave the memory argument unused.
    std::function<void(uint32_t width, uint8_t *value, uint8_t *memory)> call;
  };
  const Routine routines[] = {
      {"PortRead", 0x10133,
       [](uint32_t w, uint8_t *v, uint8_t *) { PortRead(w, kLineStatusPort, v); }},
      {"PortWrite", 0x10170,
       [](uint32_t w, uint8_t *v, uint8_t *) { PortWrite(w, kLineStatusPort, v); }},
      {"MemRead", 0x10314,
       [](uint32_t w, uint8_t *v, uint8_t *m) { MemRead(w, reinterpret_cast<UINTN>(m), v); }},
      {"MemWrite", 0x10355,
       [](uint32_t w, uint8_t *v, uint8_t *m) { MemWrite(w, reinterpret_cast<UINTN>(m), v); }},
  };
  // These values surround the valid codes: 0 and 4 lie just outside 1 to 3, 0x80 and 0x84 do the
  // same with the high bit set, and 0x101 would pass as 1 if only its low byte were tested.
  const uint32_t bad_codes[] = {0, 4, 0x80, 0x84, 0x101, 0xFFFFFFFF};
  config.halt_probe = HaltProbeAnswer::kContinue;
  for (const auto &routine : routines) {
    for (uint32_t code : bad_codes) {
      SCOPED_TRACE(fmt::format("{} with width code 0x{:X}", routine.name, code));
      // Each pair of routine and code gets its own boot and device, so the halts and accesses
      // counted below belong to that pair alone.
      sim::Boot &boot = NewBoot();
      RecordingDevice device;
      boot.machine.ClaimPorts(kUartPorts, 8, &device, "test UART");
      auto value = test::Guarded(16);
      // The fill differs from the other buffer's default, so it must be passed again when the
      // memory is checked.
      auto memory = test::Guarded(16, 0x5A);
      Firmware([&] { routine.call(code, value.data() + kAt, memory.data() + kAt); });
      const auto &halts = boot.post_codes->Halts();
      ASSERT_EQ(halts.size(), 1u);
      EXPECT_EQ(halts[0].code, routine.halt_code);
      EXPECT_EQ(halts[0].outcome, sim::PostCodeDisplay::Halt::kReturned);
      EXPECT_TRUE(device.accesses.empty());
      EXPECT_EQ(boot.machine.io_accesses, 2u);  // the halt marker and the code, nothing else
      // The range is empty, so no byte of the buffer may differ, not even the destination itself.
      EXPECT_TRUE(test::OnlyChanged(value, 0, 0));
      EXPECT_TRUE(test::OnlyChanged(memory, 0, 0, 0x5A));
    }
  }
}

class RegisterAccessTest : public test::BoardTest {};

TEST_F(RegisterAccessTest, AccessorsMoveWholeRegisters) {
  constexpr uint32_t kHdtControlMsr = 0xC001100A;
  auto &cpu = boot().machine.Cpu();
  // Bit 63 is set so that an accessor which drops the upper half of the register cannot pass.
  cpu.msrs[kHdtControlMsr] = 0x8000'0000'0000'0100;
  cpu.dr3 = 0x0012'3456'789A'BCDE;
  cpu.cr4 = 0x0000'0000'0035'06F0;
  Firmware([&] {
    // The result is the value after the OR: 0x100 in the low part becomes 0x101. The read that
    // follows shows that it was also stored.
    EXPECT_EQ(OrMsr(kHdtControlMsr, 1), 0x8000'0000'0000'0101u);
    EXPECT_EQ(ReadMsr(kHdtControlMsr), 0x8000'0000'0000'0101u);
    EXPECT_EQ(WriteDr2(0x99CC), 0x99CCu);
    EXPECT_EQ(ReadDr2(), 0x99CCu);
    EXPECT_EQ(ReadDr3(), 0x0012'3456'789A'BCDEu);
    EXPECT_EQ(WriteDr7(0x0200'0420), 0x0200'0420u);
    EXPECT_EQ(ReadDr7(), 0x0200'0420u);
    // Bit 3 is clear in 0x6F0, so the OR gives 0x6F8 and the other bits must survive.
    EXPECT_EQ(WriteCr4(ReadCr4() | 0x8), 0x0035'06F8u);
  });
  // The registers are compared again on the CPU model itself, since a write that only echoed its
  // argument would satisfy the return values.
  EXPECT_EQ(cpu.msrs[kHdtControlMsr], 0x8000'0000'0000'0101u);
  EXPECT_EQ(cpu.dr2, 0x99CCu);
  EXPECT_EQ(cpu.dr7, 0x0200'0420u);
  EXPECT_EQ(cpu.cr4, 0x0035'06F8u);
}

}  // namespace
