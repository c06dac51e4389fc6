// One emulated processor (unicorn) running firmware code against the virtual board's machine:
// IA-32 in 32-bit protected mode with flat segments, or x86-64 in 64-bit mode. Memory is the
// host's own, mapped at the same addresses (uc_mem_map_ptr), so a pointer means the same to the
// firmware and to the models.
//
// Calls into firmware: the arguments go where the convention puts them (IA-32 cdecl: on the
// stack; x86-64 Microsoft: RCX, RDX, R8, R9, then the stack above 32 bytes of shadow space),
// the return address is a sentinel that holds no code, and the processor runs until it gets
// there. Calls out of firmware: stubs, one per function pointer handed to the firmware, each a
// distinct address in a stub page; one code hook over the page catches the call before the
// stub's RET runs, the host handler reads the arguments, does the work and leaves the result
// where the convention puts it, and the RET returns to the caller.
//
// Hardware: IN, OUT and CPUID through unicorn's instruction hooks; every other instruction that
// reaches the processor's state or the hardware through a code hook at its exact address, found
// by disassembling the image (instruction_sites.h). A hooked instruction is done by the hook,
// which moves the program counter past it. Anything else the machine does not model (another
// privileged instruction, an exception, a fetch or access where nothing is mapped) stops the
// run with a description of what and where.
#pragma once

#include <unicorn/unicorn.h>

#include <array>
#include <csetjmp>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/cpu/instruction_sites.h"

namespace sim {
class Machine;
}

namespace sim::cpu {

// Why a run stopped before its call returned.
struct Stop {
  std::string kind;         // "fault", "unmodelled instruction", "stack overflow", ...
  uint64_t address = 0;     // the instruction's address
  std::string instruction;  // its bytes in hex and its disassembly, when it could be read
  std::string detail;
};

class Emulator {
 public:
  enum class Mode { k32, k64 };
  using StubHandler = std::function<void(Emulator &)>;

  Emulator(Mode mode, Machine &machine);
  ~Emulator();
  Emulator(const Emulator &) = delete;
  Emulator &operator=(const Emulator &) = delete;

  Mode GetMode() const { return mode_; }
  bool Is64() const { return mode_ == Mode::k64; }
  Machine &GetMachine() { return *machine_; }
  uc_engine *Engine() { return uc_; }

  // The processor for another boot of the same images at the same addresses: its mappings,
  // hooks, sites and translated code stay; the stubs go (the boot adds its own again), the stub
  // page is written again, and the registers are as a new processor has them.
  void Reuse(Machine &machine);
  // The write checks of WatchWrites, for the boot that reuses the processor. A check that needs
  // the writing instruction asks WritingInstruction.
  using WriteCheck = std::function<bool(uint64_t address, unsigned bytes, Emulator &emulator)>;
  void ReplaceWriteChecks(const WriteCheck &check);

  // Maps host memory at `address` (both page aligned) with UC_PROT_* permissions.
  void Map(uint64_t address, uint64_t size, void *host, uint32_t permissions);
  // The page of stubs (host memory, mapped executable), which also holds the sentinel.
  void SetStubPage(uint64_t address, uint8_t *host, size_t size);
  // The stack calls start from; the page below `bottom` stays unmapped, so an overflow faults.
  void SetStack(uint64_t bottom, uint64_t top);
  // Hooks every site (sites must outlive the emulator).
  void AddSites(const std::vector<Site> &sites);
  // The instructions of the image loaded at `base`, for counting the blocks it runs (the table
  // must outlive the emulator); blocks it cannot count are decoded.
  void CountWith(const InstructionTable *table, uint64_t base) {
    instruction_table_ = table;
    instruction_table_base_ = base;
  }
  // A new stub; returns its address.
  uint64_t AddStub(StubHandler handler);

  // What the processor ran, for coverage: every move from a block (address << 16 | size) to the
  // address of the block that ran next, counted; a block runs as often as it is left. The next
  // block tells where a conditional branch went, and that a block was left early when it starts
  // inside it (a hook did an instruction and moved past it, a fault had one run again); a block
  // after which nothing ran goes to kNowhere. Counted only while kept.
  struct Move {
    uint64_t block;
    uint64_t to;
    bool operator==(const Move &) const = default;
  };
  struct MoveHash {
    size_t operator()(const Move &m) const { return (m.block * 0x9E3779B97F4A7C15ull) ^ m.to; }
  };
  static constexpr uint64_t kNowhere = ~uint64_t{0};
  using BlockLog = std::unordered_map<Move, uint64_t, MoveHash>;
  void KeepBlockLog(bool on) { keep_block_log_ = on; }
  // The log so far; the processor starts a new one.
  BlockLog TakeBlockLog() {
    EndBlockChain();
    return std::exchange(block_log_, {});
  }

  // Writes into [begin, end) are offered to `check`, which may record a finding, and says
  // whether the write happens (a check that refuses one stops the run). The processor sees the
  // writable pages that hold the range as read-only: only their writes leave unicorn's fast path (a
  // write hook would take every store of the processor off it), and the protection fault does the
  // write after the check.
  void WatchWrites(uint64_t begin, uint64_t end, WriteCheck check);
  // While a write check runs: the address of the instruction that writes at `address`. The
  // processor tells only where the instruction's block starts, so the block is decoded, which is
  // why a check asks for it only when it records a finding.
  uint64_t WritingInstruction(uint64_t address) { return LocateFault(ProgramCounter(), address); }

  // Runs function(args...) and returns its RAX (or EDX:EAX). Nested calls (from a stub handler)
  // run below the caller's frame and leave the caller's registers as they were. When the run
  // stops or the boot ends inside it, returns nullopt; Stopped() tells why.
  std::optional<uint64_t> Call(uint64_t function, std::span<const uint64_t> args);
  std::optional<uint64_t> Call(uint64_t function, std::initializer_list<uint64_t> args) {
    return Call(function, std::span(args.begin(), args.size()));
  }
  static const std::optional<Stop> &Stopped();
  // What the last call that returned did against the convention: a register it had to keep and
  // changed, a stack pointer not where the caller left it; "" when it kept the convention.
  const std::string &ConventionBreak() const { return convention_break_; }

  // While a stub handler runs: the address its call returns to in firmware (read from the
  // stack as the call left it); nullopt outside a handler or where the stack cannot be read.
  std::optional<uint64_t> StubReturnAddress();
  // Whether a stub handler runs right now (a call out of the firmware is being served).
  bool InStub() const { return stub_frame_.valid; }

  // For stub handlers: argument i by the convention (IA-32: the 32-bit stack slot i), the
  // return value, and the return itself. A stub handler must call Return exactly once.
  uint64_t Argument(unsigned i);
  uint32_t StackSlot32(unsigned i);
  void Return(uint64_t value);

  uint64_t ReadRegister(int uc_reg);
  void WriteRegister(int uc_reg, uint64_t value);
  uint64_t ProgramCounter() { return ReadRegister(Is64() ? UC_X86_REG_RIP : UC_X86_REG_EIP); }
  uint64_t StackPointer() { return ReadRegister(Is64() ? UC_X86_REG_RSP : UC_X86_REG_ESP); }

  // Stops the run in progress (from a hook): the call returns nullopt with this reason.
  void StopRun(Stop stop);
  // The boot is ending (a reset or a halt from a device model) while firmware runs on an
  // emulator: unwinds to the innermost hook, which stops its run; every enclosing call stops the
  // same way. Returns false when no emulator is running, and the caller ends the boot directly.
  static bool UnwindForBootEnd();
  // Whether a boot end is unwinding the emulators.
  static bool Unwinding();

  // The emulator whose run is innermost right now, or nullptr: where a boot that ends inside a
  // device model was when it ended.
  static Emulator *Innermost();

  // For a debugger: memory as the processor sees it, in any mapping, read or written as the
  // processor's own accesses are, without the sanitizer's checks (a debugger may look at a block
  // the pool has not handed out). Returns how many bytes from the start it could reach.
  size_t DebuggerRead(uint64_t address, uint8_t *out, size_t size);
  size_t DebuggerWrite(uint64_t address, const uint8_t *in, size_t size);

  // A description of the instruction at address (bytes and disassembly), for reports.
  std::string DescribeInstruction(uint64_t address);

  // Called when a call into firmware has come back to its sentinel, before its result is read:
  // where a debugger stops when it was asked to (gdb's finish out of a function the platform
  // called).
  std::function<void(Emulator &)> returned_hook;
  uint64_t Sentinel() const { return sentinel_; }
  uint64_t StubPage() const { return stub_page_; }
  uint64_t StubPageSize() const { return stub_size_; }
  // How many calls into firmware are running: 1 inside a call the platform made, 2 inside one
  // made while a stub handler served the first, and so on.
  unsigned CallDepth() const { return depth_; }
  bool InStubPage(uint64_t address) const {
    return address >= stub_page_ && address - stub_page_ < stub_size_;
  }

  // Interrupts and exceptions the caller handles itself (the self-test's system calls): return
  // true when handled. Any other interrupt stops the run.
  std::function<bool(Emulator &, uint32_t number)> interrupt_handler;

 private:
  struct SiteHook {
    Emulator *emulator;
    const Site *site;
  };
  struct WriteWatch {
    uint64_t begin;
    uint64_t end;
    WriteCheck check;
  };
  // Host memory mapped into the processor, as Map was given it.
  struct Mapping {
    uint64_t address;
    uint64_t size;
    uint8_t *host;
    uint32_t permissions;
  };
  // Pages of a writable mapping that the processor sees read-only for a watch.
  struct GuardedPages {
    uint64_t begin;
    uint64_t end;
    uint8_t *host;  // of begin
  };
  static void OnCode(uc_engine *uc, uint64_t address, uint32_t size, void *user);
  static void OnStub(uc_engine *uc, uint64_t address, uint32_t size, void *user);
  static void OnSentinel(uc_engine *uc, uint64_t address, uint32_t size, void *user);
  static void OnBlock(uc_engine *uc, uint64_t address, uint32_t size, void *user);
  static uint32_t OnIn(uc_engine *uc, uint32_t port, int size, void *user);
  static void OnOut(uc_engine *uc, uint32_t port, int size, uint32_t value, void *user);
  static int OnCpuid(uc_engine *uc, void *user);
  static void OnInterrupt(uc_engine *uc, uint32_t number, void *user);
  static bool OnInvalidInstruction(uc_engine *uc, void *user);
  static bool OnBadAccess(uc_engine *uc, uc_mem_type type, uint64_t address, int size,
                          int64_t value, void *user);
  bool WriteGuarded(uint64_t address, int size, int64_t value);

  const std::vector<std::pair<int, const char *>> &CalleeSavedRegisters() const;
  // Up to eight registers; an array, as a boot can end inside the call that holds it.
  using Registers = std::array<uint64_t, 8>;
  Registers CalleeSaved();
  std::string CheckConvention(const Registers &kept, uint64_t expected_sp);
  uint64_t LocateFault(uint64_t block, uint64_t address);
  struct DecodedWriter {
    uint64_t address;
    uint8_t size;
    bool pushes;  // a PUSH or CALL: writes below the stack pointer
    std::vector<std::pair<MemoryOperand, unsigned>> operands;  // and the bytes each reaches
  };
  struct DecodedBlock {
    std::vector<uint8_t> bytes;
    std::vector<DecodedWriter> writers;
  };
  static constexpr size_t kMostBlockBytes = 256;
  static constexpr size_t kMostDecodedBlocks = 4096;
  const DecodedBlock &DecodeBlock(uint64_t block);
  uint32_t InstructionsIn(uint64_t block, uint32_t size);
  void RunSite(const Site &site);
  uint64_t EffectiveAddress(const Site &site);
  uint64_t ReadGpr(unsigned capstone_reg);
  void WriteGpr(unsigned capstone_reg, uint64_t value);
  void Skip(uint64_t address, unsigned size);
  void StopAtSentinel();
  void SetUpFlatSegments();
  void WriteGdt();
  // Guest memory as host memory: the bytes of the mapping that holds them all and was given these
  // UC_PROT_* permissions, or nullptr.
  uint8_t *HostOf(uint64_t address, unsigned bytes, uint32_t permissions);
  uint64_t ReadGuest(uint64_t address, unsigned bytes);
  void WriteGuest(uint64_t address, unsigned bytes, uint64_t value);

  Mode mode_;
  Machine *machine_;
  uc_engine *uc_ = nullptr;
  std::vector<uc_hook> hooks_;
  std::vector<std::unique_ptr<SiteHook>> site_hooks_;
  std::vector<WriteWatch> write_watches_;
  std::vector<Mapping> mappings_;
  std::vector<GuardedPages> guarded_;
  uint64_t stub_page_ = 0;
  uint8_t *stub_host_ = nullptr;
  size_t stub_size_ = 0;
  std::vector<StubHandler> stubs_;
  uint64_t sentinel_ = 0;
  uint64_t stack_bottom_ = 0;
  uint64_t stack_top_ = 0;
  unsigned depth_ = 0;
  // A nested call has returned, and so stopped the run of the call around it as well.
  bool nested_return_ = false;
  // While a stub handler runs: the stack pointer and argument registers of the call.
  struct StubFrame {
    uint64_t sp = 0;
    uint64_t registers[4] = {};  // RCX, RDX, R8, R9 (x86-64)
    bool valid = false;
  };
  StubFrame ReadStubFrame();
  // The stack pointer the call being served left: the stub frame's, else the processor's.
  uint64_t CallerStackPointer();
  StubFrame stub_frame_;
  bool segments_ready_ = false;
  std::string convention_break_;
  bool fault_pending_ = false;
  uint64_t fault_address_ = 0;
  // Instructions of each translated block, by its address: a loop runs the same few blocks over
  // and over, and decoding a block costs far more than counting it.
  struct BlockCount {
    uint64_t address = ~uint64_t{0};
    uint32_t size = 0;
    uint32_t instructions = 0;
  };
  static constexpr size_t kBlockCounts = 1024;
  // Blocks start anywhere, so the slot comes from all the address's low bits, mixed.
  static size_t BlockSlot(uint64_t block) {
    return ((block * 0x9E3779B97F4A7C15ull) >> 32) % kBlockCounts;
  }
  std::vector<BlockCount> block_counts_ = std::vector<BlockCount>(kBlockCounts);
  size_t counter_handle_ = 0;  // capstone's handle for counting, opened at the first block
  const InstructionTable *instruction_table_ = nullptr;
  uint64_t instruction_table_base_ = 0;
  uint64_t blocks_run_ = 0;
  bool keep_block_log_ = false;
  BlockLog block_log_;
  uint64_t last_block_ = 0;  // the block (address << 16 | size) that ran last; 0 at a run's start
  // The block that ran last goes nowhere: the run ended after it.
  void EndBlockChain() {
    if (last_block_) ++block_log_[{last_block_, kNowhere}];
    last_block_ = 0;
  }
  uint64_t guarded_writes_ = 0;
  std::unordered_map<uint64_t, DecodedBlock> decoded_blocks_;
};

}  // namespace sim::cpu
