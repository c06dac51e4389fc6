// Runs the images' runtime self-test (runtime_selftest.cpp, a static Linux program) on the
// emulated processor of the virtual board instead of the host's: the same code, the same hooks
// for CPUID, RDTSC and PAUSE as the images get, and the program's Linux system calls (write) done
// here. So the IA-32 self-test runs on a host that cannot execute IA-32 programs.
//
//   runtime_selftest_emulated <program> [--divide-by-zero]
//
// Exits 0 when every case holds (or, with --divide-by-zero, when the division faults the way a
// native DIV does: a divide error at the DIV); otherwise prints what went wrong and exits 1.
#include <capstone/capstone.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <string>

#include "sim/cpu/elf_program.h"
#include "sim/cpu/emulator.h"
#include "sim/machine/machine.h"

namespace {

using sim::cpu::Emulator;

constexpr uint64_t kPage = 0x1000;
constexpr uint64_t kStubPage = 0x10000;
constexpr uint64_t kStackBottom = 0x20000;
constexpr uint64_t kStackSize = 0x40000;
constexpr uint32_t kLinuxWrite32 = 4;
constexpr uint64_t kLinuxWrite64 = 1;

struct HostMemory {
  void *p;
  size_t size;
  explicit HostMemory(size_t n) : size(n) {
    p = mmap(nullptr, n, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::runtime_error("out of memory");
  }
  ~HostMemory() { munmap(p, size); }
  uint8_t *Bytes() { return static_cast<uint8_t *>(p); }
};

uint64_t PageDown(uint64_t v) {
  return v & ~(kPage - 1);
}
uint64_t PageUp(uint64_t v) {
  return (v + kPage - 1) & ~(kPage - 1);
}

// write(fd, buffer, length) to the host's stdout or stderr; the result is the length.
uint64_t Write(Emulator &e, uint64_t fd, uint64_t buffer, uint64_t length) {
  std::string text(length, '\0');
  uc_mem_read(e.Engine(), buffer, text.data(), length);
  std::fwrite(text.data(), 1, text.size(), fd == 1 ? stdout : stderr);
  return length;
}

}  // namespace

int main(int argc, char **argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <program> [--divide-by-zero]\n", argv[0]);
    return 2;
  }
  bool divide = argc > 2 && std::string(argv[2]) == "--divide-by-zero";
  try {
    sim::cpu::ElfProgram program(argv[1]);
    sim::Machine machine;
    sim::Machine::Activation active(machine);
    Emulator emulator(program.Is64() ? Emulator::Mode::k64 : Emulator::Mode::k32, machine);

    std::vector<std::unique_ptr<HostMemory>> memory;
    for (const auto &segment : program.Segments()) {
      uint64_t start = PageDown(segment.address);
      uint64_t size = PageUp(segment.address + segment.memory_size) - start;
      memory.push_back(std::make_unique<HostMemory>(size));
      if (!segment.bytes.empty())
        std::memcpy(memory.back()->Bytes() + (segment.address - start), segment.bytes.data(),
                    segment.bytes.size());
      uint32_t permissions = UC_PROT_READ | (segment.writable ? UC_PROT_WRITE : 0) |
                             (segment.executable ? UC_PROT_EXEC : 0);
      emulator.Map(start, size, memory.back()->p, permissions);
    }
    memory.push_back(std::make_unique<HostMemory>(kPage));
    emulator.SetStubPage(kStubPage, memory.back()->Bytes(), kPage);
    memory.push_back(std::make_unique<HostMemory>(kStackSize));
    emulator.Map(kStackBottom, kStackSize, memory.back()->p, UC_PROT_READ | UC_PROT_WRITE);
    emulator.SetStack(kStackBottom, kStackBottom + kStackSize);

    sim::cpu::SiteOptions options;
    options.is64 = program.Is64();
    options.handled = {X86_INS_INT, X86_INS_SYSCALL};
    std::vector<sim::cpu::Site> sites;
    for (const auto &segment : program.Segments()) {
      if (!segment.executable) continue;
      std::vector<sim::cpu::CodeRange> functions;
      for (const auto &f : program.Functions())
        if (f.address >= segment.address &&
            f.address + f.size <= segment.address + segment.bytes.size())
          functions.push_back(f);
      auto found = sim::cpu::FindSites(segment.bytes.data(), segment.address, functions, options);
      sites.insert(sites.end(), found.begin(), found.end());
    }
    emulator.AddSites(sites);

    // IA-32 programs call the kernel with INT 0x80, x86-64 programs with SYSCALL.
    emulator.interrupt_handler = [](Emulator &e, uint32_t number) {
      if (number != 0x80) return false;
      uint64_t eax = e.ReadRegister(UC_X86_REG_EAX);
      uint64_t result = eax == kLinuxWrite32 ? Write(e, e.ReadRegister(UC_X86_REG_EBX),
                                                     e.ReadRegister(UC_X86_REG_ECX),
                                                     e.ReadRegister(UC_X86_REG_EDX))
                                             : static_cast<uint64_t>(-38);  // ENOSYS
      e.WriteRegister(UC_X86_REG_EAX, result);
      return true;
    };
    uc_hook syscall_hook;
    auto on_syscall = [](uc_engine *, void *user) {
      auto &e = *static_cast<Emulator *>(user);
      uint64_t rax = e.ReadRegister(UC_X86_REG_RAX);
      uint64_t result = rax == kLinuxWrite64
                            ? Write(e, e.ReadRegister(UC_X86_REG_RDI),
                                    e.ReadRegister(UC_X86_REG_RSI), e.ReadRegister(UC_X86_REG_RDX))
                            : static_cast<uint64_t>(-38);
      e.WriteRegister(UC_X86_REG_RAX, result);
    };
    if (program.Is64())
      uc_hook_add(emulator.Engine(), &syscall_hook, UC_HOOK_INSN,
                  reinterpret_cast<void *>(+on_syscall), &emulator, 1, 0, UC_X86_INS_SYSCALL);

    auto result = emulator.Call(program.FunctionAddress("selftest_main"), {divide ? 2u : 1u});
    const auto &stop = Emulator::Stopped();
    if (divide) {
      if (stop && stop->detail.find("divide error") != std::string::npos) {
        std::printf("the division by zero faults: %s at 0x%llX, %s\n", stop->detail.c_str(),
                    static_cast<unsigned long long>(stop->address), stop->instruction.c_str());
        return 0;
      }
      std::printf("the division by zero did not fault as a native division does\n");
      return 1;
    }
    if (!result) {
      std::printf("%s at 0x%llX: %s, %s\n", stop->kind.c_str(),
                  static_cast<unsigned long long>(stop->address), stop->instruction.c_str(),
                  stop->detail.c_str());
      return 1;
    }
    bool passed = static_cast<uint32_t>(*result) == 0;
    std::printf("%zu instruction sites hooked; the self-test %s on the emulated processor\n",
                sites.size(), passed ? "passed" : "failed");
    return passed ? 0 : 1;
  } catch (const std::exception &e) {
    std::fprintf(stderr, "%s\n", e.what());
    return 1;
  }
}
