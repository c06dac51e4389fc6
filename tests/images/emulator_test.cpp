// The emulated processor on its own: calls and stubs by each convention, nested calls, the
// hardware instructions reaching the machine, the hardware layer's register accesses, what stops
// a run, the write check, and a boot that ends inside an emulated instruction.
#include "sim/cpu/emulator.h"

#include <capstone/capstone.h>
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <optional>
#include <vector>

#include "sim/cpu/image_runner.h"
#include "sim/machine/firmware_context.h"
#include "sim/machine/low_memory.h"
#include "sim/machine/machine.h"

namespace {

using sim::cpu::CodeRange;
using sim::cpu::Emulator;
using sim::cpu::FindSites;
using sim::cpu::SiteOptions;

constexpr uint64_t kPage = 0x1000;

// Firmware memory laid out for one emulator: a stub page, code, data, an unmapped page, a stack.
class EmulatorTest : public testing::Test {
 protected:
  static constexpr uint64_t kStubs = 0, kCode = 1, kData = 2, kStack = 4, kStackPages = 4;

  void Start(Emulator::Mode mode) {
    void *block = memory_.Allocate((kStack + kStackPages + 1) * kPage);
    base_ = (reinterpret_cast<uint64_t>(block) + kPage - 1) & ~(kPage - 1);
    emulator_ = std::make_unique<Emulator>(mode, machine_);
    emulator_->SetStubPage(At(kStubs), Host(kStubs), kPage);
    emulator_->Map(At(kCode), kPage, Host(kCode), UC_PROT_READ | UC_PROT_EXEC);
    emulator_->Map(At(kData), kPage, Host(kData), UC_PROT_READ | UC_PROT_WRITE);
    emulator_->Map(At(kStack), kStackPages * kPage, Host(kStack), UC_PROT_READ | UC_PROT_WRITE);
    emulator_->SetStack(At(kStack), At(kStack + kStackPages));
  }
  uint64_t At(uint64_t page) const { return base_ + page * kPage; }
  uint8_t *Host(uint64_t page) const { return reinterpret_cast<uint8_t *>(At(page)); }

  // Places code in the code page at `offset` as the function `name`, and hooks its sites.
  uint64_t Code(std::vector<uint8_t> bytes, const std::string &name = "test", uint64_t offset = 0) {
    std::memcpy(Host(kCode) + offset, bytes.data(), bytes.size());
    SiteOptions options;
    options.is64 = emulator_->Is64();
    sites_.push_back(FindSites(
        Host(kCode), At(kCode),
        {CodeRange{At(kCode) + offset, static_cast<uint32_t>(bytes.size()), name}}, options));
    emulator_->AddSites(sites_.back());
    return At(kCode) + offset;
  }
  // Replaces the 0x11223344 placeholder (or the 64-bit one) in code with a stub's address.
  static void PlaceStub(std::vector<uint8_t> &code, uint64_t stub, bool is64) {
    const uint8_t *placeholder =
        is64 ? reinterpret_cast<const uint8_t *>("\x88\x77\x66\x55\x44\x33\x22\x11")
             : reinterpret_cast<const uint8_t *>("\x44\x33\x22\x11");
    size_t n = is64 ? 8 : 4;
    auto at = std::search(code.begin(), code.end(), placeholder, placeholder + n);
    ASSERT_NE(at, code.end());
    std::memcpy(&*at, &stub, n);
  }

  sim::Machine machine_;
  sim::Machine::Activation active_{machine_};
  sim::LowMemory &memory_ = machine_.Memory();
  uint64_t base_ = 0;
  std::unique_ptr<Emulator> emulator_;
  std::vector<std::vector<sim::cpu::Site>> sites_;
};

// Calls a stub with five arguments and adds one to what it returns.
const std::vector<uint8_t> kCallStub32 = {
    0x6A, 0x05,                    // push 5
    0x6A, 0x04,                    // push 4
    0x6A, 0x03,                    // push 3
    0x6A, 0x02,                    // push 2
    0x6A, 0x01,                    // push 1
    0xB8, 0x44, 0x33, 0x22, 0x11,  // mov eax, stub
    0xFF, 0xD0,                    // call eax
    0x83, 0xC4, 0x14,              // add esp, 20
    0x40,                          // inc eax
    0xC3,                          // ret
};
const std::vector<uint8_t> kCallStub64 = {
    0x48, 0x83, 0xEC, 0x38,                                      // sub rsp, 56
    0x48, 0xC7, 0x44, 0x24, 0x20, 0x05, 0x00, 0x00, 0x00,        // mov qword [rsp+32], 5
    0xB9, 0x01, 0x00, 0x00, 0x00,                                // mov ecx, 1
    0xBA, 0x02, 0x00, 0x00, 0x00,                                // mov edx, 2
    0x41, 0xB8, 0x03, 0x00, 0x00, 0x00,                          // mov r8d, 3
    0x41, 0xB9, 0x04, 0x00, 0x00, 0x00,                          // mov r9d, 4
    0x48, 0xB8, 0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11,  // movabs rax, stub
    0xFF, 0xD0,                                                  // call rax
    0x48, 0x83, 0xC4, 0x38,                                      // add rsp, 56
    0x48, 0xFF, 0xC0,                                            // inc rax
    0xC3,                                                        // ret
};

TEST_F(EmulatorTest, StubsGetTheArgumentsOfEachConvention) {
  for (auto mode : {Emulator::Mode::k32, Emulator::Mode::k64}) {
    Start(mode);
    std::vector<uint64_t> seen;
    uint64_t stub = emulator_->AddStub([&](Emulator &e) {
      for (unsigned i = 0; i < 5; ++i) seen.push_back(e.Argument(i));
      e.Return(0x100);
    });
    std::vector<uint8_t> code = mode == Emulator::Mode::k64 ? kCallStub64 : kCallStub32;
    PlaceStub(code, stub, mode == Emulator::Mode::k64);
    auto result = emulator_->Call(Code(code), {});
    ASSERT_TRUE(result) << Emulator::Stopped()->detail;
    EXPECT_EQ(*result & 0xFFFFFFFF, 0x101u);
    EXPECT_EQ(seen, (std::vector<uint64_t>{1, 2, 3, 4, 5}));
    EXPECT_EQ(emulator_->ConventionBreak(), "");
  }
}

// The outer function keeps a value in EBX across a stub whose handler calls another function
// that changes EBX: the outer one still finds its value, and the inner call is reported.
TEST_F(EmulatorTest, NestedCallsLeaveTheCallerAsItWas) {
  Start(Emulator::Mode::k32);
  uint64_t inner = Code({0xBB, 0x07, 0x00, 0x00, 0x00,  // mov ebx, 7
                         0xB8, 0x09, 0x00, 0x00, 0x00,  // mov eax, 9
                         0xC3},                         // ret
                        "inner", 0x100);
  std::string inner_break;
  // Two calls from one stub: the caller's run goes on after the stub returns, both times.
  uint64_t stub = emulator_->AddStub([&](Emulator &e) {
    auto got = e.Call(inner, {});
    if (got) got = e.Call(inner, {});
    inner_break = e.ConventionBreak();
    e.Return(got ? *got : 0);
  });
  std::vector<uint8_t> outer = {0x53,                          // push ebx
                                0xBB, 0x34, 0x12, 0x00, 0x00,  // mov ebx, 0x1234
                                0xB8, 0x44, 0x33, 0x22, 0x11,  // mov eax, stub
                                0xFF, 0xD0,                    // call eax
                                0x89, 0xD8,                    // mov eax, ebx
                                0x5B,                          // pop ebx
                                0xC3};                         // ret
  PlaceStub(outer, stub, false);
  auto result = emulator_->Call(Code(outer), {});
  ASSERT_TRUE(result);
  EXPECT_EQ(*result & 0xFFFFFFFF, 0x1234u);
  EXPECT_EQ(inner_break, "EBX changed from 0x1234 to 0x7");
  EXPECT_EQ(emulator_->ConventionBreak(), "");
}

class Port90 : public sim::PortDevice {
 public:
  uint32_t PortRead(uint16_t, unsigned) override { return 0xA5; }
  void PortWrite(uint16_t, unsigned bytes, uint32_t value) override { writes.push_back(value); }
  std::vector<uint32_t> writes;
};

TEST_F(EmulatorTest, HardwareInstructionsReachTheMachine) {
  Start(Emulator::Mode::k64);
  Port90 port;
  machine_.ClaimPorts(0x90, 1, &port, "test port");
  machine_.Cpu().cpuid_si_hook = [](uint32_t eax, uint32_t ebx,
                                    uint16_t) -> std::optional<uint16_t> {
    if (eax == 0xBACCD00B && ebx == 2) return 1;
    return std::nullopt;
  };
  machine_.Cpu().idt_base = 0x12345670;
  machine_.Cpu().idt_limit = 0x7FF;
  uint64_t tsc_before = machine_.ReadTsc();
  uint64_t function = Code({
      0x53, 0x57, 0x56,                          // push rbx; push rdi; push rsi
      0x48, 0x89, 0xCF,                          // mov rdi, rcx
      0xB9, 0x99, 0x00, 0x01, 0xC0,              // mov ecx, 0xC0010099
      0xB8, 0x78, 0x56, 0x00, 0x00,              // mov eax, 0x5678
      0xBA, 0x34, 0x12, 0x00, 0x00,              // mov edx, 0x1234
      0x0F, 0x30,                                // wrmsr
      0x31, 0xC0, 0x31, 0xD2,                    // xor eax, eax; xor edx, edx
      0x0F, 0x32,                                // rdmsr
      0x89, 0x07, 0x89, 0x57, 0x04,              // mov [rdi], eax; mov [rdi+4], edx
      0x0F, 0x20, 0xE0,                          // mov rax, cr4
      0x48, 0x83, 0xC8, 0x08,                    // or rax, 8
      0x0F, 0x22, 0xE0,                          // mov cr4, rax
      0x48, 0xC7, 0xC0, 0xCC, 0x99, 0x00, 0x00,  // mov rax, 0x99CC
      0x0F, 0x23, 0xD0,                          // mov dr2, rax
      0x0F, 0x21, 0xF8,                          // mov rax, dr7
      0x48, 0x89, 0x47, 0x08,                    // mov [rdi+8], rax
      0x0F, 0x31,                                // rdtsc
      0x89, 0x47, 0x10, 0x89, 0x57, 0x14,        // mov [rdi+16], eax; mov [rdi+20], edx
      0xF3, 0x90,                                // pause
      0x66, 0xBA, 0x90, 0x00,                    // mov dx, 0x90
      0xB0, 0x5A,                                // mov al, 0x5A
      0xEE,                                      // out dx, al
      0xEC,                                      // in al, dx
      0x88, 0x47, 0x18,                          // mov [rdi+24], al
      0xB8, 0x0B, 0xD0, 0xCC, 0xBA,              // mov eax, 0xBACCD00B
      0xBB, 0x02, 0x00, 0x00, 0x00,              // mov ebx, 2
      0xBE, 0x00, 0x00, 0xFF, 0xFF,              // mov esi, 0xFFFF0000
      0x0F, 0xA2,                                // cpuid
      0x48, 0x89, 0x77, 0x20,                    // mov [rdi+32], rsi
      0x0F, 0x01, 0x4F, 0x28,                    // sidt [rdi+40]
      0x5E, 0x5F, 0x5B,                          // pop rsi; pop rdi; pop rbx
      0xC3,                                      // ret
  });
  ASSERT_TRUE(emulator_->Call(function, {At(kData)})) << Emulator::Stopped()->detail;
  auto data = [&](unsigned offset, unsigned bytes) {
    uint64_t v = 0;
    std::memcpy(&v, Host(kData) + offset, bytes);
    return v;
  };
  EXPECT_EQ(machine_.Cpu().msrs[0xC0010099], 0x0000123400005678u);
  EXPECT_EQ(data(0, 8), 0x0000123400005678u);  // read back through RDMSR
  EXPECT_EQ(machine_.Cpu().cr4, 8u);
  EXPECT_EQ(machine_.Cpu().dr2, 0x99CCu);
  EXPECT_EQ(data(8, 8), 0x400u);  // DR7 bit 10 reads as one
  EXPECT_GT(data(16, 8), tsc_before);
  EXPECT_EQ(port.writes, std::vector<uint32_t>{0x5A});
  EXPECT_EQ(data(24, 1), 0xA5u);
  EXPECT_EQ(data(32, 8), 0xFFFF0001u);  // SI as the halt-probe leaf leaves it
  EXPECT_EQ(data(40, 2), 0x7FFu);
  EXPECT_EQ(data(42, 8), 0x12345670u);
  EXPECT_EQ(emulator_->ConventionBreak(), "");
}

class Register16 : public sim::MmioDevice {
 public:
  uint64_t MmioRead(uint64_t offset, unsigned bytes) override {
    reads.push_back({offset, bytes});
    return 0xCAFEF00D;
  }
  void MmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override {
    writes.push_back({offset, value});
  }
  std::vector<std::pair<uint64_t, uint64_t>> reads, writes;
};

// The register accesses of hw::MmioRead32 and hw::MmioWrite16 go to the device, with the width
// the instruction has; the same load anywhere else is a fault: there is no memory there.
TEST_F(EmulatorTest, OnlyTheHardwareLayerReachesDeviceRegisters) {
  Start(Emulator::Mode::k32);
  Register16 device;
  machine_.ClaimMmio(0xFED00000, 0x100, &device, "test registers");
  const std::vector<uint8_t> read32 = {0x8B, 0x44, 0x24, 0x04,  // mov eax, [esp+4]
                                       0x8B, 0x00,              // mov eax, [eax]
                                       0xC3};                   // ret
  uint64_t mmio_read = Code(read32, "hw::MmioRead32", 0);
  uint64_t mmio_write = Code({0x8B, 0x44, 0x24, 0x08,  // mov eax, [esp+8]
                              0x8B, 0x4C, 0x24, 0x04,  // mov ecx, [esp+4]
                              0x66, 0x89, 0x01,        // mov [ecx], ax
                              0xC3},                   // ret
                             "hw::MmioWrite16", 0x40);
  uint64_t plain_read = Code(read32, "ReadThroughAPointer", 0x80);

  auto value = emulator_->Call(mmio_read, {0xFED00010});
  ASSERT_TRUE(value);
  EXPECT_EQ(*value & 0xFFFFFFFF, 0xCAFEF00Du);
  ASSERT_TRUE(emulator_->Call(mmio_write, {0xFED00020, 0x12345678}));
  EXPECT_EQ(device.reads, (std::vector<std::pair<uint64_t, uint64_t>>{{0x10, 4}}));
  EXPECT_EQ(device.writes, (std::vector<std::pair<uint64_t, uint64_t>>{{0x20, 0x5678}}));

  EXPECT_FALSE(emulator_->Call(plain_read, {0xFED00010}));
  ASSERT_TRUE(Emulator::Stopped());
  EXPECT_EQ(Emulator::Stopped()->address, plain_read + 4);
  EXPECT_EQ(Emulator::Stopped()->detail, "read of unmapped memory of 4 bytes at 0xFED00010");
  EXPECT_EQ(device.reads.size(), 1u);
}

struct StopRow {
  const char *name;
  Emulator::Mode mode;
  std::vector<uint8_t> code;
  unsigned offset;  // of the instruction that stops the run
  const char *kind;
  const char *detail;  // the start of the detail
  const char *instruction;
};

TEST_F(EmulatorTest, StopsSayWhatAndWhere) {
  const StopRow rows[] = {
      {"unmodelled instruction",
       Emulator::Mode::k32,
       {0x90, 0xF4, 0xC3},
       1,
       "unmodelled instruction",
       "the board does not model",
       "F4 (hlt)"},
      {"divide by zero",
       Emulator::Mode::k32,
       {0x31, 0xC9, 0xF7, 0xF1, 0xC3},
       2,
       "fault",
       "divide error (#DE)",
       "F7 F1 (div ecx)"},
      {"invalid opcode",
       Emulator::Mode::k64,
       {0x90, 0x0F, 0xFF, 0xC3},
       1,
       "fault",
       "invalid",
       "0F FF"},
      {"stack overflow",
       Emulator::Mode::k64,
       {0x50, 0xEB, 0xFD},
       0,
       "stack overflow",
       "8 bytes written at",
       ""},
      {"jump nowhere",
       Emulator::Mode::k64,
       {0x31, 0xC0, 0xFF, 0xE0},
       0,
       "fault",
       "fetch from unmapped memory",
       ""},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Start(row.mode);
    uint64_t function = Code(row.code);
    EXPECT_FALSE(emulator_->Call(function, {}));
    const auto &stop = Emulator::Stopped();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, row.kind);
    EXPECT_EQ(stop->detail.rfind(row.detail, 0), 0u) << stop->detail;
    if (std::string(row.kind) != "stack overflow" && std::string(row.name) != "jump nowhere") {
      EXPECT_EQ(stop->address, function + row.offset);
      EXPECT_EQ(stop->instruction.rfind(row.instruction, 0), 0u) << stop->instruction;
    }
  }
}

// Code that loops on plain memory reaches no device model: the emulator itself counts its
// instructions, exactly, against the boot's budget, and looks at the run's wall clock.
TEST_F(EmulatorTest, ALoopOnPlainMemoryEndsAsAHang) {
  const struct {
    const char *name;
    Emulator::Mode mode;
    std::vector<uint8_t> code;
    uint64_t more_instructions;  // allowed beyond those the machine counted so far; 0: no bound
    uint64_t overshoot;          // instructions of the block that crossed the bound
  } rows[] = {
      {"one-instruction loop", Emulator::Mode::k32, {0xEB, 0xFE}, 1000, 1},
      {"three-instruction loop",
       Emulator::Mode::k64,
       {0x48, 0xFF, 0xC0,  // inc rax
        0x48, 0xFF, 0xC9,  // dec rcx
        0xEB, 0xF8},       // jmp back
       3000,
       3},
      {"wall clock run out", Emulator::Mode::k32, {0x40, 0xEB, 0xFD}, 0, 0},  // inc eax; jmp back
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    uint64_t before = machine_.Instructions();
    sim::Machine::Budget budget{.wall_seconds = 3};
    if (row.more_instructions)
      budget.max_instructions = before + row.more_instructions;
    else
      budget.deadline = std::chrono::steady_clock::time_point(std::chrono::seconds(1));
    machine_.SetBudget(budget);
    Start(row.mode);
    uint64_t function = Code(row.code);
    EXPECT_FALSE(emulator_->Call(function, {}));
    const auto &stop = Emulator::Stopped();
    ASSERT_TRUE(stop);
    EXPECT_EQ(stop->kind, "hang");
    EXPECT_EQ(stop->address, function);
    if (row.more_instructions) {
      EXPECT_EQ(stop->detail,
                fmt::format("still running after {} instructions", before + row.more_instructions));
      EXPECT_EQ(machine_.Instructions(), before + row.more_instructions + row.overshoot);
    } else {
      EXPECT_EQ(stop->detail, "still running after 3 s of wall-clock time");
    }
  }
  machine_.SetBudget({});
}

TEST_F(EmulatorTest, WritesInAWatchedRangeAreOffered) {
  Start(Emulator::Mode::k64);
  std::vector<std::tuple<uint64_t, unsigned, uint64_t>> seen;
  // The watch reaches into the code page, which stays read-only.
  emulator_->WatchWrites(At(kCode) + kPage - 8, At(kData) + kPage,
                         [&](uint64_t address, unsigned bytes, Emulator &e) {
                           seen.push_back({address, bytes, e.WritingInstruction(address)});
                           return true;
                         });
  uint64_t function = Code({0xC7, 0x01, 0x44, 0x33, 0x22, 0x11,  // mov dword [rcx], 0x11223344
                            0xC6, 0x41, 0x06, 0x01,              // mov byte [rcx+6], 1
                            0x48, 0x89, 0x51, 0x08,              // mov qword [rcx+8], rdx
                            0xC3});                              // ret
  ASSERT_TRUE(emulator_->Call(function, {At(kData), 0x0102030405060708}));
  // Every write in the range, each from its own instruction; the stack is not watched.
  EXPECT_EQ(seen, (std::vector<std::tuple<uint64_t, unsigned, uint64_t>>{
                      {At(kData), 4, function},
                      {At(kData) + 6, 1, function + 6},
                      {At(kData) + 8, 8, function + 10}}));
  // The writes happen after their checks.
  uint64_t written[2];
  std::memcpy(written, Host(kData), sizeof written);
  EXPECT_EQ(written[0], 0x0001000011223344u);
  EXPECT_EQ(written[1], 0x0102030405060708u);

  // A write into the code page is still refused.
  uint64_t into_code = Code({0xC6, 0x01, 0x01,  // mov byte [rcx], 1
                             0xC3},
                            "into_code", 0x40);
  EXPECT_FALSE(emulator_->Call(into_code, {At(kCode) + kPage - 4}));
  ASSERT_TRUE(Emulator::Stopped());
  EXPECT_EQ(Emulator::Stopped()->detail.rfind("write to read-only memory", 0), 0u)
      << Emulator::Stopped()->detail;
  EXPECT_EQ(Host(kCode)[kPage - 4], 0);
}

// A write of 6 to port 0xCF9 ends the boot from inside the OUT, two calls deep: both runs stop,
// the firmware stack is left, and the emulator runs the next call as if nothing had happened.
class ResetPort : public sim::PortDevice {
 public:
  uint32_t PortRead(uint16_t, unsigned) override { return 0; }
  void PortWrite(uint16_t, unsigned, uint32_t value) override {
    if (value == 6)
      sim::FirmwareContext::Active()->End({sim::BootEnd::kReset, "reset through 0xCF9"});
  }
};

TEST_F(EmulatorTest, ABootEndsFromInsideAnEmulatedInstruction) {
  Start(Emulator::Mode::k32);
  ResetPort reset;
  machine_.ClaimPorts(0xCF9, 1, &reset, "reset");
  uint64_t resets = Code({0x66, 0xBA, 0xF9, 0x0C,        // mov dx, 0xCF9
                          0xB0, 0x06,                    // mov al, 6
                          0xEE,                          // out dx, al
                          0xB8, 0x01, 0x00, 0x00, 0x00,  // mov eax, 1
                          0xC3},                         // ret
                         "resets", 0x100);
  bool after_inner_call = false;
  uint64_t stub = emulator_->AddStub([&](Emulator &e) {
    e.Call(resets, {});
    after_inner_call = true;
    e.Return(0);
  });
  std::vector<uint8_t> outer = kCallStub32;
  PlaceStub(outer, stub, false);
  uint64_t calls = Code(outer);

  sim::FirmwareContext context(memory_);
  context.before_leaving = [](const sim::BootEnd &) { Emulator::UnwindForBootEnd(); };
  bool returned = false;
  sim::BootEnd end = context.Run([&] {
    auto result = emulator_->Call(calls, {});
    // The run stopped for the boot's end; leave the firmware stack now that the emulator is out.
    ASSERT_FALSE(result);
    ASSERT_TRUE(Emulator::Unwinding());
    sim::FirmwareContext::Active()->End({sim::BootEnd::kReset, "reset through 0xCF9"});
    returned = true;
  });
  EXPECT_EQ(end.kind, sim::BootEnd::kReset);
  EXPECT_FALSE(after_inner_call);
  EXPECT_FALSE(returned);

  auto again = emulator_->Call(Code({0xB8, 0x2A, 0x00, 0x00, 0x00, 0xC3}, "again", 0x200),
                               {});  // mov eax, 42; ret
  ASSERT_TRUE(again);
  EXPECT_EQ(*again & 0xFFFFFFFF, 42u);
}

}  // namespace

namespace {

// What the emulator counted before the table: capstone decoding the bytes one instruction after
// the other, up to the first that does not fit.
uint32_t DecodedCount(const uint8_t *code, size_t bytes, uint64_t address, bool is64) {
  csh handle = 0;
  EXPECT_EQ(cs_open(CS_ARCH_X86, is64 ? CS_MODE_64 : CS_MODE_32, &handle), CS_ERR_OK);
  cs_insn *insn = cs_malloc(handle);
  uint32_t n = 0;
  while (bytes && cs_disasm_iter(handle, &code, &bytes, &address, insn)) ++n;
  cs_free(insn, 1);
  cs_close(&handle);
  return n;
}

// The instruction table counts a block of each image as decoding it does, from every instruction
// start and for lengths that end on an instruction, inside one and past the function's end; a
// start it does not know is left to the decoder.
TEST(InstructionTable, CountsBlocksAsTheDecoderDoes) {
  sim::cpu::FirmwareImages images(BOARD_IMAGES_DIR);
  for (const sim::cpu::ImageFile *file : {&images.Pei(), &images.Dxe()}) {
    bool is64 = file->pe.Machine() == sim::cpu::PeImage::kMachineX64;
    std::vector<uint8_t> loaded(file->pe.SizeOfImage());
    uint64_t base = reinterpret_cast<uint64_t>(loaded.data());
    file->pe.Load(loaded.data(), base);
    unsigned compared = 0, unknown = 0;
    for (const auto &piece : file->map.Pieces()) {
      if (piece.output_section != ".text") continue;
      for (uint32_t offset = piece.rva; offset < piece.rva + piece.size; ++offset)
        for (uint32_t bytes : {1u, 5u, 16u, 40u, 256u}) {
          if (offset + bytes > loaded.size()) continue;
          std::optional<uint32_t> counted = file->instructions.Count(offset, bytes);
          if (!counted) {
            ++unknown;
            continue;
          }
          ASSERT_EQ(*counted, DecodedCount(&loaded[offset], bytes, base + offset, is64))
              << file->pe.Name() << " offset 0x" << std::hex << offset << " bytes " << bytes;
          ++compared;
        }
    }
    EXPECT_GT(compared, 1000u) << file->pe.Name();
    EXPECT_GT(unknown, 0u) << "offsets inside an instruction are left to the decoder";
  }
}

}  // namespace
