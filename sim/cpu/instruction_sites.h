// The instructions of an image that the emulator must not run as they are: those that reach
// the processor's own state or the hardware (MSRs, the time-stamp counter, PAUSE, CR4, the debug
// registers, SIDT), the register accesses of the hardware layer's memory-mapped functions, the
// debugger trap output, and privileged instructions the board does not model. They are found by
// disassembling each function of the image (capstone); the emulator places a hook at each one.
#pragma once

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace sim::cpu {

enum class SiteKind {
  kReadMsr,
  kWriteMsr,
  kReadTsc,
  kPause,
  kReadControl,  // MOV from CR4
  kWriteControl,
  kReadDebug,  // MOV from DR2, DR3, DR7
  kWriteDebug,
  kStoreIdtr,  // SIDT
  kMmioRead,   // the load of hw::MmioRead8/16/32
  kMmioWrite,  // the store of hw::MmioWrite8/16/32
  kTrapOut,    // the OUT of hw::TrapOut32: the debugger reads EAX, EBX and EDX
  kWholeWait,  // the entry of hw::SpinUntilTscPast: the whole busy wait at once, then return
  kUnmodelled,
};

// A memory operand: base + index * scale + displacement (capstone register numbers, 0 = none).
struct MemoryOperand {
  unsigned base = 0;
  unsigned index = 0;
  int scale = 1;
  int64_t displacement = 0;
};

struct Site {
  uint64_t address = 0;
  uint8_t size = 0;
  SiteKind kind = SiteKind::kUnmodelled;
  // MOV CRn/DRn: the general register and the control or debug register number. MMIO: the
  // register loaded or stored (0 for an immediate), the access width in bytes and whether a
  // load zero-extends into the whole register (MOVZX).
  unsigned reg = 0;
  unsigned number = 0;
  unsigned width = 0;
  bool zero_extend = false;
  int64_t immediate = 0;
  MemoryOperand memory;
  std::string text;  // the instruction as disassembled
};

// A function of the image: its address, its size and its name ("hw::ReadMsr", ...).
struct CodeRange {
  uint64_t address = 0;
  uint32_t size = 0;
  std::string name;
};

struct SiteOptions {
  bool is64 = false;
  // Instructions the caller handles itself (capstone instruction numbers), not to be reported as
  // unmodelled: the self-test's system calls, say.
  std::set<unsigned> handled;
  // A site at the entry of hw::SpinUntilTscPast that has the machine work the whole busy wait out
  // at once, as the host build's hardware layer does, instead of the loop's reads and PAUSEs one
  // by one: the same clock, counter and steps, far fewer instructions. Off, the loop runs.
  bool whole_waits = false;
};

// Disassembles each function (code holds the bytes at `base`, the image's run address) and
// returns every site in address order. Throws std::runtime_error when a function of the hardware
// layer does not have the one register access or trap output it must have.
std::vector<Site> FindSites(const uint8_t *code, uint64_t base,
                            const std::vector<CodeRange> &functions, const SiteOptions &options);
// The sites of FindSites without whole_waits, with the whole-wait site at the entry of each
// hw::SpinUntilTscPast in place of its first instruction's: what FindSites with whole_waits
// gives, without decoding the image again.
std::vector<Site> WithWholeWaits(std::vector<Site> sites, const std::vector<CodeRange> &functions);

// Where each instruction of an image's functions starts, and its length, by offset from the
// image's base, decoded once per image: the emulator counts the instructions of a block it runs
// by looking them up instead of decoding the block again on every boot.
class InstructionTable {
 public:
  InstructionTable() = default;
  // code holds the image's bytes at `base`; functions as for FindSites.
  InstructionTable(const uint8_t *code, uint64_t base, const std::vector<CodeRange> &functions,
                   bool is64);

  // What decoding `bytes` bytes from `offset` one instruction after the other counts: the
  // instructions that lie wholly inside. nullopt where the table cannot say so exactly (offset is
  // no instruction start it knows, or the range runs on past the functions it decoded).
  std::optional<uint32_t> Count(uint64_t offset, uint32_t bytes) const;

 private:
  static constexpr uint32_t kNoInstruction = UINT32_MAX;
  // By offset: the index of the instruction that starts there, or kNoInstruction.
  std::vector<uint32_t> index_;
  // By instruction, in address order: where it ends, and where the run of instructions decoded
  // one after the other that holds it ends (the index past its last).
  std::vector<uint32_t> ends_;
  std::vector<uint32_t> run_end_;
};

// One instruction of an image's code, for coverage: where it is (offset from the image base),
// its size, and for a direct jump or call where it goes; conditional: a branch that may fall
// through (Jcc, JCXZ and its kin, LOOP and its kin).
struct CodeInstruction {
  uint32_t offset = 0;
  uint8_t size = 0;
  bool conditional = false;
  bool direct = false;  // a jump, branch or call to a fixed address, `target`
  uint32_t target = 0;  // offset
};
// Every instruction of the functions, decoded one after the other from each function's start, in
// offset order.
std::vector<CodeInstruction> DecodeCode(const uint8_t *code, uint64_t base,
                                        const std::vector<CodeRange> &functions, bool is64);

// One instruction at `address` as text ("rdpmc", "mov eax, dword ptr [ecx]"), or "" when the
// bytes decode to nothing.
std::string Disassemble(const uint8_t *bytes, size_t size, uint64_t address, bool is64);

}  // namespace sim::cpu
