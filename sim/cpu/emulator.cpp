#include "sim/cpu/emulator.h"

#include <capstone/capstone.h>
#include <fmt/format.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>

#include "sim/machine/machine.h"
#include "sim/machine/sanitizer.h"

#if defined(BOARD_ASAN)
// unicorn 2.1.1 leaves 32 bytes of every engine behind when the engine is closed: its own, not
// ours to free, and no finding of a test.
extern "C" const char *__lsan_default_suppressions() {
  return "leak:libunicorn.so\n";
}
#endif

namespace sim::cpu {

namespace {

constexpr uint64_t kPageSize = 0x1000;
constexpr unsigned kStubSize = 16;
// The stub page: the GDT of 32-bit mode at 0, the sentinel at 32, the end address given to
// unicorn for every run at 48 (never reached: unicorn drops what it translated there after each
// run, so nothing may be translated there), stubs from 64 on.
constexpr unsigned kGdtOffset = 0;
constexpr unsigned kSentinelOffset = 32;
constexpr unsigned kRunEndOffset = 48;
constexpr unsigned kFirstStubOffset = 64;
// A stub is a RET and INT3s: the hook on the page does the call before the RET runs; a jump to
// any other byte of the page is no stub's start.
constexpr uint8_t kRet = 0xC3;
// A nested call starts this far below its caller's stack pointer.
constexpr uint64_t kNestedGap = 64;
// A selector is a byte offset into the GDT here: 0x08 picks the second descriptor of kFlatGdt, and
// kFlatData at 0x10 the third.
constexpr uint16_t kFlatCode = 0x08;
// A GDT of three descriptors (null, code, data), each a flat 4 GiB segment.
constexpr uint64_t kFlatGdt[3] = {0, 0x00CF9B000000FFFFull, 0x00CF93000000FFFFull};

// The 32-bit register of a 64-bit one, for a processor in 32-bit mode.
int Register32(int reg) {
  switch (reg) {
    case UC_X86_REG_RAX:
      return UC_X86_REG_EAX;
    case UC_X86_REG_RBX:
      return UC_X86_REG_EBX;
    case UC_X86_REG_RCX:
      return UC_X86_REG_ECX;
    case UC_X86_REG_RDX:
      return UC_X86_REG_EDX;
    case UC_X86_REG_RSI:
      return UC_X86_REG_ESI;
    case UC_X86_REG_RDI:
      return UC_X86_REG_EDI;
    case UC_X86_REG_RBP:
      return UC_X86_REG_EBP;
    case UC_X86_REG_RSP:
      return UC_X86_REG_ESP;
    // R8 to R15 come back unchanged although 32-bit mode has no such registers, so a caller has to
    // leave them out itself, as Reuse does.
    default:
      return reg;
  }
}
constexpr uint16_t kFlatData = 0x10;

// Each hook that hands control to host code (device models, platform services) marks its
// frame, so that a boot ending deep inside can unwind to it with longjmp: the hook then stops
// its run and returns to unicorn normally, and unicorn's own frames are never abandoned.
struct HookLevel {
  jmp_buf jump;
};
thread_local std::vector<HookLevel *> g_levels;
thread_local bool g_unwinding = false;
thread_local std::optional<Stop> g_stop;
// The emulators whose runs are under way, outermost first.
thread_local std::vector<Emulator *> g_running;
// The wall clock is read every so many blocks: a read costs more than a block.
constexpr uint64_t kBlocksPerDeadlineCheck = 1 << 14;
constexpr uint64_t kGuardedWritesPerDeadlineCheck = 1 << 8;

// The store the processor was refused, done for it. The processor's own stores are not checked
// by the sanitizer either: a store the watch found outside the pools (a red zone, a block freed)
// is a finding of the images, not a fault of the tool.
__attribute__((no_sanitize("address"))) void StoreAsTheProcessor(uint8_t *at, uint64_t value,
                                                                 int bytes) {
  volatile uint8_t *to = at;
  for (int i = 0; i < bytes; ++i) to[i] = static_cast<uint8_t>(value >> (8 * i));
}

// A general register by its capstone number: the unicorn register holding it in each mode, and
// which bits of it are meant.
struct Gpr {
  unsigned capstone;
  int uc64;
  // Zero where 32-bit mode lacks the register, which makes GprOf refuse it there.
  int uc32;
  // Bits to shift right to reach the part meant: AH is shift 8 with 1 byte, so it reads as 0x12
  // when RAX holds 0x1234.
  unsigned shift;
  unsigned bytes;
};

const Gpr kGprs[] = {
    {X86_REG_AL, UC_X86_REG_RAX, UC_X86_REG_EAX, 0, 1},
    {X86_REG_AH, UC_X86_REG_RAX, UC_X86_REG_EAX, 8, 1},
    {X86_REG_AX, UC_X86_REG_RAX, UC_X86_REG_EAX, 0, 2},
    {X86_REG_EAX, UC_X86_REG_RAX, UC_X86_REG_EAX, 0, 4},
    {X86_REG_RAX, UC_X86_REG_RAX, 0, 0, 8},
    {X86_REG_BL, UC_X86_REG_RBX, UC_X86_REG_EBX, 0, 1},
    {X86_REG_BH, UC_X86_REG_RBX, UC_X86_REG_EBX, 8, 1},
    {X86_REG_BX, UC_X86_REG_RBX, UC_X86_REG_EBX, 0, 2},
    {X86_REG_EBX, UC_X86_REG_RBX, UC_X86_REG_EBX, 0, 4},
    {X86_REG_RBX, UC_X86_REG_RBX, 0, 0, 8},
    {X86_REG_CL, UC_X86_REG_RCX, UC_X86_REG_ECX, 0, 1},
    {X86_REG_CH, UC_X86_REG_RCX, UC_X86_REG_ECX, 8, 1},
    {X86_REG_CX, UC_X86_REG_RCX, UC_X86_REG_ECX, 0, 2},
    {X86_REG_ECX, UC_X86_REG_RCX, UC_X86_REG_ECX, 0, 4},
    {X86_REG_RCX, UC_X86_REG_RCX, 0, 0, 8},
    {X86_REG_DL, UC_X86_REG_RDX, UC_X86_REG_EDX, 0, 1},
    {X86_REG_DH, UC_X86_REG_RDX, UC_X86_REG_EDX, 8, 1},
    {X86_REG_DX, UC_X86_REG_RDX, UC_X86_REG_EDX, 0, 2},
    {X86_REG_EDX, UC_X86_REG_RDX, UC_X86_REG_EDX, 0, 4},
    {X86_REG_RDX, UC_X86_REG_RDX, 0, 0, 8},
    {X86_REG_SIL, UC_X86_REG_RSI, UC_X86_REG_ESI, 0, 1},
    {X86_REG_SI, UC_X86_REG_RSI, UC_X86_REG_ESI, 0, 2},
    {X86_REG_ESI, UC_X86_REG_RSI, UC_X86_REG_ESI, 0, 4},
    {X86_REG_RSI, UC_X86_REG_RSI, 0, 0, 8},
    {X86_REG_DIL, UC_X86_REG_RDI, UC_X86_REG_EDI, 0, 1},
    {X86_REG_DI, UC_X86_REG_RDI, UC_X86_REG_EDI, 0, 2},
    {X86_REG_EDI, UC_X86_REG_RDI, UC_X86_REG_EDI, 0, 4},
    {X86_REG_RDI, UC_X86_REG_RDI, 0, 0, 8},
    {X86_REG_BPL, UC_X86_REG_RBP, UC_X86_REG_EBP, 0, 1},
    {X86_REG_BP, UC_X86_REG_RBP, UC_X86_REG_EBP, 0, 2},
    {X86_REG_EBP, UC_X86_REG_RBP, UC_X86_REG_EBP, 0, 4},
    {X86_REG_RBP, UC_X86_REG_RBP, 0, 0, 8},
    {X86_REG_SPL, UC_X86_REG_RSP, UC_X86_REG_ESP, 0, 1},
    {X86_REG_SP, UC_X86_REG_RSP, UC_X86_REG_ESP, 0, 2},
    {X86_REG_ESP, UC_X86_REG_RSP, UC_X86_REG_ESP, 0, 4},
    {X86_REG_RSP, UC_X86_REG_RSP, 0, 0, 8},
    {X86_REG_R8B, UC_X86_REG_R8, 0, 0, 1},
    {X86_REG_R8W, UC_X86_REG_R8, 0, 0, 2},
    {X86_REG_R8D, UC_X86_REG_R8, 0, 0, 4},
    {X86_REG_R8, UC_X86_REG_R8, 0, 0, 8},
    {X86_REG_R9B, UC_X86_REG_R9, 0, 0, 1},
    {X86_REG_R9W, UC_X86_REG_R9, 0, 0, 2},
    {X86_REG_R9D, UC_X86_REG_R9, 0, 0, 4},
    {X86_REG_R9, UC_X86_REG_R9, 0, 0, 8},
    {X86_REG_R10B, UC_X86_REG_R10, 0, 0, 1},
    {X86_REG_R10W, UC_X86_REG_R10, 0, 0, 2},
    {X86_REG_R10D, UC_X86_REG_R10, 0, 0, 4},
    {X86_REG_R10, UC_X86_REG_R10, 0, 0, 8},
    {X86_REG_R11B, UC_X86_REG_R11, 0, 0, 1},
    {X86_REG_R11W, UC_X86_REG_R11, 0, 0, 2},
    {X86_REG_R11D, UC_X86_REG_R11, 0, 0, 4},
    {X86_REG_R11, UC_X86_REG_R11, 0, 0, 8},
    {X86_REG_R12B, UC_X86_REG_R12, 0, 0, 1},
    {X86_REG_R12W, UC_X86_REG_R12, 0, 0, 2},
    {X86_REG_R12D, UC_X86_REG_R12, 0, 0, 4},
    {X86_REG_R12, UC_X86_REG_R12, 0, 0, 8},
    {X86_REG_R13B, UC_X86_REG_R13, 0, 0, 1},
    {X86_REG_R13W, UC_X86_REG_R13, 0, 0, 2},
    {X86_REG_R13D, UC_X86_REG_R13, 0, 0, 4},
    {X86_REG_R13, UC_X86_REG_R13, 0, 0, 8},
    {X86_REG_R14B, UC_X86_REG_R14, 0, 0, 1},
    {X86_REG_R14W, UC_X86_REG_R14, 0, 0, 2},
    {X86_REG_R14D, UC_X86_REG_R14, 0, 0, 4},
    {X86_REG_R14, UC_X86_REG_R14, 0, 0, 8},
    {X86_REG_R15B, UC_X86_REG_R15, 0, 0, 1},
    {X86_REG_R15W, UC_X86_REG_R15, 0, 0, 2},
    {X86_REG_R15D, UC_X86_REG_R15, 0, 0, 4},
    {X86_REG_R15, UC_X86_REG_R15, 0, 0, 8},
};

// kGprs by capstone register number, for each mode: sites read registers on every run.
struct GprIndex {
  const Gpr *of[2][X86_REG_ENDING] = {};
  GprIndex() {
    for (const Gpr &g : kGprs)
      for (int is64 : {0, 1})
        if ((is64 ? g.uc64 : g.uc32) != 0 && g.capstone < X86_REG_ENDING) of[is64][g.capstone] = &g;
  }
};

const Gpr &GprOf(unsigned capstone, bool is64) {
  static const GprIndex index;
  if (capstone < X86_REG_ENDING && index.of[is64][capstone]) return *index.of[is64][capstone];
  throw std::logic_error(fmt::format("register {} has no model in this mode", capstone));
}

uint64_t Mask(unsigned bytes) {
  // Eight bytes are a case of their own because shifting a 64-bit value by 64 is undefined.
  // Mask(2) is (1 << 16) - 1, or 0xFFFF.
  return bytes >= 8 ? ~0ull : (1ull << (8 * bytes)) - 1;
}

const char *ExceptionName(uint32_t number) {
  switch (number) {
    case 0:
      return "divide error (#DE)";
    case 1:
      return "debug exception (#DB)";
    case 3:
      return "breakpoint (INT3)";
    case 4:
      return "overflow (#OF)";
    case 5:
      return "bound range exceeded (#BR)";
    case 6:
      return "invalid opcode (#UD)";
    case 13:
      return "general protection (#GP)";
    case 14:
      return "page fault (#PF)";
    default:
      return "interrupt";
  }
}

// Runs body with the hook's frame marked for unwinding; returns false when a boot end unwound
// to it instead (the run has been stopped then).
template <typename Body>
bool Guarded(Body &&body) {
  HookLevel level;
  // _setjmp returns 0 when the mark is set and 1 when a jump lands here. The jump goes to the
  // innermost level, so the entry popped is this frame's own. The frame has to be alive at that
  // moment, which is why the mark is made here and not in a helper that returns.
  if (_setjmp(level.jump) != 0) {
    g_levels.pop_back();
    return false;
  }
  g_levels.push_back(&level);
  body();
  g_levels.pop_back();
  return true;
}

}  // namespace

const std::optional<Stop> &Emulator::Stopped() {
  return g_stop;
}
bool Emulator::Unwinding() {
  return g_unwinding;
}

Emulator *Emulator::Innermost() {
  return g_running.empty() ? nullptr : g_running.back();
}

bool Emulator::UnwindForBootEnd() {
  // With no hook under way there is no frame to jump to, so the caller gets false and has to end
  // the boot another way. Otherwise this function does not return.
  if (g_levels.empty()) return false;
  // Must be set before the jump: the Call that the hook interrupted checks it to tell an abandoned
  // run from one that returned.
  g_unwinding = true;
  _longjmp(g_levels.back()->jump, 1);
}

Emulator::Emulator(Mode mode, Machine &machine) : mode_(mode), machine_(&machine) {
  uc_err err = uc_open(UC_ARCH_X86, mode == Mode::k64 ? UC_MODE_64 : UC_MODE_32, &uc_);
  if (err != UC_ERR_OK) throw std::runtime_error(fmt::format("unicorn: {}", uc_strerror(err)));
  // A begin above the end, as in 1 and 0 below, makes Unicorn apply the hook to all addresses. The
  // extra argument names the instruction and is passed only for the UC_HOOK_INSN hooks.
  auto add = [&](int type, void *callback, uint64_t begin, uint64_t end, int extra = -1) {
    uc_hook h;
    uc_err e = extra < 0 ? uc_hook_add(uc_, &h, type, callback, this, begin, end)
                         : uc_hook_add(uc_, &h, type, callback, this, begin, end, extra);
    if (e != UC_ERR_OK) throw std::runtime_error(fmt::format("unicorn hook: {}", uc_strerror(e)));
    hooks_.push_back(h);
  };
  add(UC_HOOK_INSN, reinterpret_cast<void *>(&OnIn), 1, 0, UC_X86_INS_IN);
  add(UC_HOOK_INSN, reinterpret_cast<void *>(&OnOut), 1, 0, UC_X86_INS_OUT);
  add(UC_HOOK_INSN, reinterpret_cast<void *>(&OnCpuid), 1, 0, UC_X86_INS_CPUID);
  add(UC_HOOK_INTR, reinterpret_cast<void *>(&OnInterrupt), 1, 0);
  add(UC_HOOK_INSN_INVALID, reinterpret_cast<void *>(&OnInvalidInstruction), 1, 0);
  add(UC_HOOK_MEM_UNMAPPED | UC_HOOK_MEM_PROT, reinterpret_cast<void *>(&OnBadAccess), 1, 0);
  add(UC_HOOK_BLOCK, reinterpret_cast<void *>(&OnBlock), 1, 0);
}

Emulator::~Emulator() {
  if (uc_) uc_close(uc_);
  // The handle is opened on first need by InstructionsIn, so it can still be zero. cs_close takes
  // a pointer and clears what it points to, hence the copy.
  if (counter_handle_) {
    csh handle = counter_handle_;
    cs_close(&handle);
  }
}

void Emulator::Map(uint64_t address, uint64_t size, void *host, uint32_t permissions) {
  uc_err err = uc_mem_map_ptr(uc_, address, size, permissions, host);
  if (err != UC_ERR_OK)
    throw std::runtime_error(fmt::format("cannot map 0x{:X} bytes at 0x{:X} into the emulator: {}",
                                         size, address, uc_strerror(err)));
  mappings_.push_back({address, size, static_cast<uint8_t *>(host), permissions});
}

void Emulator::Reuse(Machine &machine) {
  machine_ = &machine;
  stubs_.clear();
  depth_ = 0;
  nested_return_ = false;
  stub_frame_ = {};
  convention_break_.clear();
  fault_pending_ = false;
  // The stub page was cleared with the rest of the images' region: its INT3 bytes and the GDT
  // go back (the segment registers keep the descriptors they loaded).
  std::memset(stub_host_, 0xCC, stub_size_);
  if (segments_ready_) WriteGdt();
  // Every register as a new processor has it.
  for (int reg : {UC_X86_REG_RAX, UC_X86_REG_RBX, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_RSI,
                  UC_X86_REG_RDI, UC_X86_REG_RBP, UC_X86_REG_RSP, UC_X86_REG_R8, UC_X86_REG_R9,
                  UC_X86_REG_R10, UC_X86_REG_R11, UC_X86_REG_R12, UC_X86_REG_R13, UC_X86_REG_R14,
                  UC_X86_REG_R15})
    if (Is64() || reg < UC_X86_REG_R8 || reg > UC_X86_REG_R15)
      WriteRegister(Is64() ? reg : Register32(reg), 0);
  WriteRegister(UC_X86_REG_EFLAGS, 0x2);
}

void Emulator::ReplaceWriteChecks(const WriteCheck &check) {
  for (auto &watch : write_watches_) watch.check = check;
}

void Emulator::SetStubPage(uint64_t address, uint8_t *host, size_t size) {
  stub_page_ = address;
  stub_host_ = host;
  stub_size_ = size;
  sentinel_ = address + kSentinelOffset;
  std::memset(host, 0xCC, size);
  Map(address, size, host, UC_PROT_READ | UC_PROT_EXEC);
  uc_hook h;
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&OnStub), this,
                  address + kFirstStubOffset, address + size - 1) != UC_ERR_OK)
    throw std::runtime_error("unicorn: cannot hook the stub page");
  hooks_.push_back(h);
  if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&OnSentinel), this, sentinel_,
                  sentinel_) != UC_ERR_OK)
    throw std::runtime_error("unicorn: cannot hook the sentinel");
  hooks_.push_back(h);
}

// A GDT of three descriptors (null, code, data), each a flat 4 GiB segment, and the segment
// registers loaded from it: 32-bit protected mode as firmware sets it up before PEI. Done once,
// before the first call.
void Emulator::WriteGdt() {
  // The accessed bits are set already: the page is read-only to the processor.
  std::memcpy(stub_host_ + kGdtOffset, kFlatGdt, sizeof kFlatGdt);
}

void Emulator::SetUpFlatSegments() {
  WriteGdt();
  // A descriptor table's limit is its last valid byte: three descriptors of 8 bytes give 23. The
  // GDTR has to be loaded before the selectors below, because loading a selector looks its
  // descriptor up through it.
  uc_x86_mmr gdtr{0, stub_page_ + kGdtOffset, sizeof kFlatGdt - 1, 0};
  uc_reg_write(uc_, UC_X86_REG_GDTR, &gdtr);
  uint32_t code = kFlatCode, data = kFlatData;
  if (uc_reg_write(uc_, UC_X86_REG_CS, &code) != UC_ERR_OK)
    throw std::runtime_error("unicorn: cannot load the flat code segment");
  for (int reg : {UC_X86_REG_DS, UC_X86_REG_ES, UC_X86_REG_SS, UC_X86_REG_FS, UC_X86_REG_GS})
    if (uc_reg_write(uc_, reg, &data) != UC_ERR_OK)
      throw std::runtime_error("unicorn: cannot load the flat data segments");
}

void Emulator::SetStack(uint64_t bottom, uint64_t top) {
  stack_bottom_ = bottom;
  stack_top_ = top;
}

void Emulator::AddSites(const std::vector<Site> &sites) {
  for (const Site &site : sites) {
    // Each SiteHook is allocated by itself, so the pointer given to Unicorn stays valid when
    // site_hooks_ grows. It also keeps a pointer into the caller's vector, which must therefore
    // outlive the emulator and not be reallocated.
    site_hooks_.push_back(std::make_unique<SiteHook>(SiteHook{this, &site}));
    uc_hook h;
    if (uc_hook_add(uc_, &h, UC_HOOK_CODE, reinterpret_cast<void *>(&OnCode),
                    site_hooks_.back().get(), site.address, site.address) != UC_ERR_OK)
      throw std::runtime_error("unicorn: cannot hook an instruction site");
    hooks_.push_back(h);
  }
}

uint64_t Emulator::AddStub(StubHandler handler) {
  uint64_t offset = kFirstStubOffset + kStubSize * stubs_.size();
  if (offset + kStubSize > stub_size_) throw std::runtime_error("the stub page is full");
  stubs_.push_back(std::move(handler));
  stub_host_[offset] = kRet;
  return stub_page_ + offset;
}

void Emulator::WatchWrites(uint64_t begin, uint64_t end, WriteCheck check) {
  write_watches_.push_back({begin, end, std::move(check)});
  uint64_t first = begin & ~(kPageSize - 1);
  uint64_t last = (end + kPageSize - 1) & ~(kPageSize - 1);
  for (const Mapping &m : mappings_) {
    uint64_t from = std::max(first, m.address), to = std::min(last, m.address + m.size);
    if (from >= to || !(m.permissions & UC_PROT_WRITE)) continue;
    if (uc_mem_protect(uc_, from, to - from, m.permissions & ~UC_PROT_WRITE) != UC_ERR_OK)
      throw std::runtime_error("unicorn: cannot watch writes");
    guarded_.push_back({from, to, m.host + (from - m.address)});
  }
}

// A write the processor was refused because a watch guards its page: offered to the watches
// whose range it falls in, then done.
bool Emulator::WriteGuarded(uint64_t address, int size, int64_t value) {
  auto bytes = static_cast<uint64_t>(size);
  for (const GuardedPages &g : guarded_) {
    if (address < g.begin || address + bytes > g.end) continue;
    bool allowed = true;
    for (const WriteWatch &watch : write_watches_)
      if (address >= watch.begin && address < watch.end)
        allowed = watch.check(address, static_cast<unsigned>(size), *this) && allowed;
    if (allowed)
      StoreAsTheProcessor(g.host + (address - g.begin), static_cast<uint64_t>(value), size);
    // A loop of stores into watched pages takes this path at every store, seldom reaching a
    // block's count: the wall clock is looked at here too.
    if ((++guarded_writes_ % kGuardedWritesPerDeadlineCheck) == 0 && machine_->PastDeadline()) {
      uint64_t pc = LocateFault(ProgramCounter(), address);
      StopRun({"hang", pc, DescribeInstruction(pc), machine_->OverBudgetText()});
    }
    return true;
  }
  return false;
}

uint64_t Emulator::ReadRegister(int uc_reg) {
  // Unicorn fills only as many bytes as the register has, so the rest must be zero beforehand.
  uint64_t value = 0;
  uc_reg_read(uc_, uc_reg, &value);
  return Is64() ? value : value & 0xFFFFFFFFu;
}

void Emulator::WriteRegister(int uc_reg, uint64_t value) {
  uc_reg_write(uc_, uc_reg, &value);
}

uint8_t *Emulator::HostOf(uint64_t address, unsigned bytes, uint32_t permissions) {
  for (const Mapping &m : mappings_)
    if (address >= m.address && address - m.address + bytes <= m.size &&
        (m.permissions & permissions) == permissions)
      return m.host + (address - m.address);
  return nullptr;
}

namespace {
__attribute__((no_sanitize("address"))) uint8_t LoadAsTheProcessor(const uint8_t *at) {
  return *static_cast<const volatile uint8_t *>(at);
}
}  // namespace

size_t Emulator::DebuggerRead(uint64_t address, uint8_t *out, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (uint8_t *host = HostOf(address + i, 1, 0))
      out[i] = LoadAsTheProcessor(host);
    else if (uc_mem_read(uc_, address + i, &out[i], 1) != UC_ERR_OK)
      return i;
  }
  return size;
}

size_t Emulator::DebuggerWrite(uint64_t address, const uint8_t *in, size_t size) {
  for (size_t i = 0; i < size; ++i) {
    if (uint8_t *host = HostOf(address + i, 1, 0))
      StoreAsTheProcessor(host, in[i], 1);
    else if (uc_mem_write(uc_, address + i, &in[i], 1) != UC_ERR_OK)
      return i;
  }
  return size;
}

uint64_t Emulator::ReadGuest(uint64_t address, unsigned bytes) {
  uint64_t value = 0;
  if (uint8_t *host = HostOf(address, bytes, 0)) {
    std::memcpy(&value, host, bytes);
    return value;
  }
  if (uc_mem_read(uc_, address, &value, bytes) != UC_ERR_OK)
    StopRun({"fault", ProgramCounter(), DescribeInstruction(ProgramCounter()),
             fmt::format("stack read at 0x{:X} outside mapped memory", address)});
  return value;
}

void Emulator::WriteGuest(uint64_t address, unsigned bytes, uint64_t value) {
  // Into memory mapped writable, as the mapping was given (a watch's guard is the processor's
  // view only): the host's own bytes.
  if (uint8_t *host = HostOf(address, bytes, UC_PROT_WRITE)) {
    std::memcpy(host, &value, bytes);
    return;
  }
  if (uc_mem_write(uc_, address, &value, bytes) != UC_ERR_OK)
    StopRun({"fault", ProgramCounter(), DescribeInstruction(ProgramCounter()),
             fmt::format("write at 0x{:X} outside mapped memory", address)});
}

std::optional<uint64_t> Emulator::Call(uint64_t function, std::span<const uint64_t> args) {
  bool outermost = g_levels.empty() && depth_ == 0;
  if (outermost) {
    g_stop.reset();
    g_unwinding = false;
  }
  uc_context *saved = nullptr;
  uint64_t sp = stack_top_;
  // A call made from a stub handler runs code of its own, outside the stub.
  StubFrame caller_frame = stub_frame_;
  stub_frame_ = {};
  if (depth_ > 0) {
    uc_context_alloc(uc_, &saved);
    uc_context_save(uc_, saved);
    sp = StackPointer() - kNestedGap;
  }
  sp &= ~uint64_t{15};
  if (Is64()) {
    size_t on_stack = args.size() > 4 ? args.size() - 4 : 0;
    sp = ((sp - 32 - 8 * on_stack) & ~uint64_t{15}) - 8;  // RSP is 8 modulo 16 at the entry
    WriteGuest(sp, 8, sentinel_);
    for (size_t i = 4; i < args.size(); ++i) WriteGuest(sp + 40 + 8 * (i - 4), 8, args[i]);
    const int regs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    for (size_t i = 0; i < args.size() && i < 4; ++i) WriteRegister(regs[i], args[i]);
    WriteRegister(UC_X86_REG_RSP, sp);
  } else {
    sp = (sp - 4 * args.size()) & ~uint64_t{15};
    for (size_t i = 0; i < args.size(); ++i) WriteGuest(sp + 4 * i, 4, args[i] & 0xFFFFFFFFu);
    sp -= 4;
    WriteGuest(sp, 4, sentinel_);
    WriteRegister(UC_X86_REG_ESP, sp);
  }
  if (depth_ == 0) {
    WriteRegister(UC_X86_REG_EFLAGS, 0x2);
    // Registers the convention leaves to the callee start out the same on every run.
    for (int reg : Is64() ? std::array<int, 3>{UC_X86_REG_RAX, UC_X86_REG_R10, UC_X86_REG_R11}
                          : std::array<int, 3>{UC_X86_REG_EAX, UC_X86_REG_ECX, UC_X86_REG_EDX})
      WriteRegister(reg, 0);
  }
  if (!segments_ready_ && mode_ == Mode::k32) SetUpFlatSegments();
  segments_ready_ = true;
  Registers kept = CalleeSaved();

  ++depth_;
  g_running.push_back(this);
  // A call's first block follows no block of its own run.
  uint64_t last_block = std::exchange(last_block_, 0);
  // The run ends in the sentinel's hook: with the sentinel as unicorn's end address, the sentinel
  // would be translated again for every call. A nested call's end stops this run too, where the
  // stub that made it returns to: the run goes on from there.
  uint64_t run_end = stub_page_ + kRunEndOffset;
  uc_err err = uc_emu_start(uc_, function, run_end, 0, 0);
  while (err == UC_ERR_OK && nested_return_ && !g_stop && !g_unwinding &&
         ProgramCounter() != sentinel_) {
    nested_return_ = false;
    err = uc_emu_start(uc_, ProgramCounter(), run_end, 0, 0);
  }
  g_running.pop_back();
  --depth_;
  if (keep_block_log_) EndBlockChain();
  last_block_ = last_block;
  nested_return_ = depth_ > 0;
  uint64_t pc = ProgramCounter();
  if (err != UC_ERR_OK && !g_stop && !g_unwinding)
    g_stop = Stop{"fault", pc, DescribeInstruction(pc), uc_strerror(err)};
  // A memory fault is seen with the program counter at the start of the instruction's block.
  if (err != UC_ERR_OK && g_stop && fault_pending_) {
    g_stop->address = LocateFault(g_stop->address, fault_address_);
    g_stop->instruction = DescribeInstruction(g_stop->address);
  }
  fault_pending_ = false;
  if (!g_stop && !g_unwinding && pc != sentinel_)
    g_stop = Stop{"fault", pc, DescribeInstruction(pc), "the run stopped before the call returned"};
  if (!g_stop && !g_unwinding && returned_hook) returned_hook(*this);
  if (g_stop || g_unwinding) {
    if (saved) uc_context_free(saved);
    // Nested: the stub handler that called here unwinds and stops its own run in turn.
    if (!g_levels.empty()) _longjmp(g_levels.back()->jump, 1);
    return std::nullopt;
  }
  stub_frame_ = caller_frame;
  uint64_t result = Is64() ? ReadRegister(UC_X86_REG_RAX)
                           : ReadRegister(UC_X86_REG_EAX) | (ReadRegister(UC_X86_REG_EDX) << 32);
  convention_break_ = CheckConvention(kept, sp + (Is64() ? 8 : 4));
  if (saved) {
    uc_context_restore(uc_, saved);
    uc_context_free(saved);
  }
  return result;
}

// The registers a function must give back as it got them: EBX, ESI, EDI, EBP (IA-32); RBX, RBP,
// RDI, RSI, R12 to R15 (x86-64, Microsoft).
const std::vector<std::pair<int, const char *>> &Emulator::CalleeSavedRegisters() const {
  static const std::vector<std::pair<int, const char *>> ia32 = {{UC_X86_REG_EBX, "EBX"},
                                                                 {UC_X86_REG_ESI, "ESI"},
                                                                 {UC_X86_REG_EDI, "EDI"},
                                                                 {UC_X86_REG_EBP, "EBP"}};
  static const std::vector<std::pair<int, const char *>> x64 = {
      {UC_X86_REG_RBX, "RBX"}, {UC_X86_REG_RBP, "RBP"}, {UC_X86_REG_RDI, "RDI"},
      {UC_X86_REG_RSI, "RSI"}, {UC_X86_REG_R12, "R12"}, {UC_X86_REG_R13, "R13"},
      {UC_X86_REG_R14, "R14"}, {UC_X86_REG_R15, "R15"}};
  return Is64() ? x64 : ia32;
}

Emulator::Registers Emulator::CalleeSaved() {
  Registers values{};
  size_t i = 0;
  // Values are stored in the order of CalleeSavedRegisters, which lets CheckConvention pair value
  // and name by index. In 32-bit mode four slots are filled and any others stay zero.
  for (const auto &[reg, name] : CalleeSavedRegisters()) values[i++] = ReadRegister(reg);
  return values;
}

// Returns an empty text when the function kept the convention. A 32-bit function ending in RET 8,
// for example, brings the stack pointer back 8 bytes above the expected place and is reported as
// having popped its arguments.
std::string Emulator::CheckConvention(const Registers &kept, uint64_t expected_sp) {
  std::string out;
  Registers now = CalleeSaved();
  for (size_t i = 0; i < CalleeSavedRegisters().size(); ++i)
    if (now[i] != kept[i])
      out += fmt::format("{}{} changed from 0x{:X} to 0x{:X}", out.empty() ? "" : ", ",
                         CalleeSavedRegisters()[i].second, kept[i], now[i]);
  uint64_t sp = StackPointer();
  if (sp != expected_sp)
    out +=
        fmt::format("{}the stack pointer came back {} bytes {} where the caller left it{}",
                    out.empty() ? "" : ", ", sp > expected_sp ? sp - expected_sp : expected_sp - sp,
                    sp > expected_sp ? "above" : "below",
                    sp > expected_sp ? " (the function popped its arguments)" : "");
  return out;
}

Emulator::StubFrame Emulator::ReadStubFrame() {
  StubFrame frame;
  if (Is64()) {
    int regs[] = {UC_X86_REG_RSP, UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
    void *values[] = {&frame.sp, &frame.registers[0], &frame.registers[1], &frame.registers[2],
                      &frame.registers[3]};
    uc_reg_read_batch(uc_, regs, values, 5);
  } else {
    uint32_t esp = 0;
    uc_reg_read(uc_, UC_X86_REG_ESP, &esp);
    frame.sp = esp;
  }
  frame.valid = true;
  return frame;
}

std::optional<uint64_t> Emulator::StubReturnAddress() {
  if (!stub_frame_.valid) return std::nullopt;
  uint64_t value = 0;
  if (uc_mem_read(uc_, stub_frame_.sp, &value, Is64() ? 8 : 4) != UC_ERR_OK) return std::nullopt;
  return value;
}

uint64_t Emulator::CallerStackPointer() {
  return stub_frame_.valid ? stub_frame_.sp : StackPointer();
}

uint32_t Emulator::StackSlot32(unsigned i) {
  return static_cast<uint32_t>(ReadGuest(CallerStackPointer() + 4 + 4 * i, 4));
}

uint64_t Emulator::Argument(unsigned i) {
  if (!Is64()) return StackSlot32(i);
  const int regs[] = {UC_X86_REG_RCX, UC_X86_REG_RDX, UC_X86_REG_R8, UC_X86_REG_R9};
  if (i < 4) return stub_frame_.valid ? stub_frame_.registers[i] : ReadRegister(regs[i]);
  return ReadGuest(CallerStackPointer() + 40 + 8 * (i - 4), 8);
}

void Emulator::Return(uint64_t value) {
  if (Is64()) {
    WriteRegister(UC_X86_REG_RAX, value);
  } else {
    uint32_t eax = static_cast<uint32_t>(value), edx = static_cast<uint32_t>(value >> 32);
    int regs[] = {UC_X86_REG_EAX, UC_X86_REG_EDX};
    const void *values[] = {&eax, &edx};
    uc_reg_write_batch(uc_, regs, const_cast<void *const *>(values), 2);
  }
  // A stub's RET returns, without the processor leaving its translated code as a write of the
  // program counter would make it. Unless the stub's handler called into firmware: that call's
  // end stopped this run before the RET, and the run goes on from the program counter.
  if (stub_frame_.valid && !nested_return_) return;
  // As RET would.
  uint64_t sp = StackPointer();
  unsigned word = Is64() ? 8 : 4;
  uint64_t to = ReadGuest(sp, word);
  WriteRegister(Is64() ? UC_X86_REG_RSP : UC_X86_REG_ESP, sp + word);
  WriteRegister(Is64() ? UC_X86_REG_RIP : UC_X86_REG_EIP, to);
}

void Emulator::StopAtSentinel() {
  // Moving the program counter away keeps the remaining instructions of the block from running.
  // Call does not mistake this for a normal return, because g_stop or g_unwinding is set whenever
  // this is used.
  WriteRegister(Is64() ? UC_X86_REG_RIP : UC_X86_REG_EIP, sentinel_);
  uc_emu_stop(uc_);
}

void Emulator::StopRun(Stop stop) {
  if (!g_stop) g_stop = std::move(stop);
  StopAtSentinel();
}

std::string Emulator::DescribeInstruction(uint64_t address) {
  // An x86 instruction has at most 15 bytes. They are read one at a time so that an instruction
  // close to the end of mapped memory can still be shown.
  uint8_t bytes[16];
  size_t n = 0;
  while (n < sizeof bytes && uc_mem_read(uc_, address + n, &bytes[n], 1) == UC_ERR_OK) ++n;
  if (n == 0) return "(no memory there)";
  std::string text = Disassemble(bytes, n, address, Is64());
  std::string hex;
  // The bytes of the instruction when it decodes, else the first few.
  size_t shown = 4;
  if (!text.empty()) {
    csh handle;
    cs_open(CS_ARCH_X86, Is64() ? CS_MODE_64 : CS_MODE_32, &handle);
    cs_insn *insn = nullptr;
    if (cs_disasm(handle, bytes, n, address, 1, &insn) == 1) shown = insn[0].size;
    if (insn) cs_free(insn, 1);
    cs_close(&handle);
  }
  for (size_t i = 0; i < shown && i < n; ++i)
    hex += fmt::format("{}{:02X}", i ? " " : "", bytes[i]);
  return text.empty() ? hex + " (does not decode)" : hex + " (" + text + ")";
}

uint64_t Emulator::ReadGpr(unsigned capstone_reg) {
  const Gpr &g = GprOf(capstone_reg, Is64());
  uint64_t full = ReadRegister(Is64() ? g.uc64 : g.uc32);
  return (full >> g.shift) & Mask(g.bytes);
}

// A write of a 32-bit register clears the upper half in 64-bit mode; narrower writes keep the
// rest of the register.
void Emulator::WriteGpr(unsigned capstone_reg, uint64_t value) {
  const Gpr &g = GprOf(capstone_reg, Is64());
  int reg = Is64() ? g.uc64 : g.uc32;
  uint64_t full = ReadRegister(reg);
  value &= Mask(g.bytes);
  // Writing 0xAB to AH with RAX at 0x11223344 clears bits 8 to 15 and gives 0x1122AB44, while a
  // write to EAX replaces the whole register.
  if (g.bytes >= 4)
    full = value;
  else
    full = (full & ~(Mask(g.bytes) << g.shift)) | (value << g.shift);
  WriteRegister(reg, full);
}

uint64_t Emulator::EffectiveAddress(const Site &site) {
  const MemoryOperand &m = site.memory;
  // A negative displacement becomes a large unsigned number, and the additions wrap round to the
  // right address. RIP-relative operands count from the next instruction: a site at 0x1000 of 7
  // bytes with displacement 0x20 means 0x1027.
  uint64_t address = static_cast<uint64_t>(m.displacement);
  if (m.base == X86_REG_RIP || m.base == X86_REG_EIP)
    address += site.address + site.size;
  else if (m.base)
    address += ReadGpr(m.base);
  if (m.index) address += ReadGpr(m.index) * static_cast<uint64_t>(m.scale);
  return Is64() ? address : address & 0xFFFFFFFFu;
}

void Emulator::Skip(uint64_t address, unsigned size) {
  WriteRegister(Is64() ? UC_X86_REG_RIP : UC_X86_REG_EIP, address + size);
}

// Carries out one hooked instruction on the Machine in place of the processor. Cases that break
// fall through to Skip, which moves past the instruction so that it does not also execute; cases
// that return have set the program counter themselves.
void Emulator::RunSite(const Site &site) {
  Machine &m = *machine_;
  CpuState &cpu = m.Cpu();
  auto set_edx_eax = [&](uint64_t v) {
    // Writing the full register with a masked value clears the upper halves of RAX and RDX, as
    // RDMSR and RDTSC do in 64-bit mode.
    WriteRegister(Is64() ? UC_X86_REG_RAX : UC_X86_REG_EAX, v & 0xFFFFFFFFu);
    WriteRegister(Is64() ? UC_X86_REG_RDX : UC_X86_REG_EDX, v >> 32);
  };
  uint64_t word = Is64() ? ~0ull : 0xFFFFFFFFull;
  switch (site.kind) {
    case SiteKind::kReadMsr:
      set_edx_eax(m.ReadMsr(static_cast<uint32_t>(ReadGpr(X86_REG_ECX))));
      break;
    case SiteKind::kWriteMsr:
      m.WriteMsr(static_cast<uint32_t>(ReadGpr(X86_REG_ECX)),
                 ReadGpr(X86_REG_EAX) | (ReadGpr(X86_REG_EDX) << 32));
      break;
    case SiteKind::kReadTsc:
      set_edx_eax(m.ReadTsc());
      break;
    case SiteKind::kPause:
      m.Pause();
      break;
    case SiteKind::kReadControl:
      WriteGpr(site.reg, cpu.cr4 & word);
      break;
    case SiteKind::kWriteControl:
      cpu.cr4 = ReadGpr(site.reg);
      break;
    case SiteKind::kReadDebug:
      // Numbers other than 2 and 3 read as DR7, whereas a write takes effect only for 2, 3 and 7.
      WriteGpr(site.reg, (site.number == 2   ? cpu.dr2
                          : site.number == 3 ? cpu.dr3
                                             : cpu.dr7) &
                             word);
      break;
    case SiteKind::kWriteDebug: {
      uint64_t v = ReadGpr(site.reg);
      if (site.number == 2) cpu.dr2 = v;
      if (site.number == 3) cpu.dr3 = v;
      if (site.number == 7) cpu.dr7 = v | 0x400;  // bit 10 always reads as one
      break;
    }
    case SiteKind::kStoreIdtr: {
      // SIDT stores the 2-byte limit first and the base directly after it, 10 bytes in 64-bit mode
      // and 6 in 32-bit mode.
      uint64_t at = EffectiveAddress(site);
      WriteGuest(at, 2, cpu.idt_limit);
      WriteGuest(at + 2, Is64() ? 8 : 4, cpu.idt_base & word);
      break;
    }
    case SiteKind::kMmioRead:
      WriteGpr(site.reg, m.MemRead(EffectiveAddress(site), site.width));
      break;
    case SiteKind::kMmioWrite: {
      // A register number of zero marks a store of an immediate. Masking trims its sign extension:
      // -1 with a width of 2 is written as 0xFFFF.
      uint64_t v = site.reg ? ReadGpr(site.reg) : static_cast<uint64_t>(site.immediate);
      m.MemWrite(EffectiveAddress(site), site.width, v & Mask(site.width));
      break;
    }
    case SiteKind::kTrapOut:
      m.TrapOut32(static_cast<uint32_t>(ReadGpr(X86_REG_EAX)),
                  static_cast<uint32_t>(ReadGpr(X86_REG_EBX)),
                  static_cast<uint32_t>(ReadGpr(X86_REG_EDX)));
      break;
    case SiteKind::kWholeWait: {
      // SpinUntilTscPast(UINT64 Target): the machine works the loop out, then the function
      // returns with the last counter read in EDX:EAX (RAX), where the loop leaves it.
      uint64_t target =
          Is64() ? ReadRegister(UC_X86_REG_RCX) : StackSlot32(0) | uint64_t{StackSlot32(1)} << 32;
      // Return has set the program counter to the caller, so Skip must not run after it.
      Return(m.SpinUntilTscPast(target));
      return;
    }
    case SiteKind::kUnmodelled:
      StopRun({"unmodelled instruction", site.address, DescribeInstruction(site.address),
               "the board does not model this instruction"});
      return;
  }
  Skip(site.address, site.size);
}

void Emulator::OnCode(uc_engine *, uint64_t, uint32_t, void *user) {
  auto &hook = *static_cast<SiteHook *>(user);
  Emulator &self = *hook.emulator;
  // False means that a boot end, or a stopped nested call, jumped back here. The run is then ended
  // in the ordinary way, so Unicorn gets its callback back.
  if (!Guarded([&] { self.RunSite(*hook.site); })) self.StopAtSentinel();
}

void Emulator::OnSentinel(uc_engine *uc, uint64_t, uint32_t, void *) {
  uc_emu_stop(uc);
}

void Emulator::OnStub(uc_engine *, uint64_t address, uint32_t, void *user) {
  auto &self = *static_cast<Emulator *>(user);
  size_t index = (address - self.stub_page_ - kFirstStubOffset) / kStubSize;
  if ((address - self.stub_page_ - kFirstStubOffset) % kStubSize != 0 ||
      index >= self.stubs_.size()) {
    self.StopRun({"fault", address, "", "a jump into the stub page that is no stub's start"});
    return;
  }
  // The handler reads its arguments from the frame as the call left it, once; a call it makes
  // into firmware has a frame of its own.
  StubFrame outer = self.stub_frame_;
  self.stub_frame_ = self.ReadStubFrame();
  bool done = Guarded([&] { self.stubs_[index](self); });
  self.stub_frame_ = outer;
  if (!done) self.StopAtSentinel();
}

// Every block counts its instructions against the boot's budget, and every so many look at the
// wall clock: code that loops on plain memory reaches no device model that could end it.
void Emulator::OnBlock(uc_engine *, uint64_t address, uint32_t size, void *user) {
  auto &self = *static_cast<Emulator *>(user);
  if (self.keep_block_log_) {
    if (self.last_block_) ++self.block_log_[{self.last_block_, address}];
    self.last_block_ = address << 16 | size;
  }
  const BlockCount &slot = self.block_counts_[BlockSlot(address)];
  uint32_t instructions = slot.address == address && slot.size == size
                              ? slot.instructions
                              : self.InstructionsIn(address, size);
  bool over = self.machine_->CountInstructions(instructions);
  if ((++self.blocks_run_ % kBlocksPerDeadlineCheck) == 0 && self.machine_->PastDeadline())
    over = true;
  if (over)
    self.StopRun(
        {"hang", address, self.DescribeInstruction(address), self.machine_->OverBudgetText()});
}

// A block the cache does not hold: counted from the image's table, or decoded, and cached.
uint32_t Emulator::InstructionsIn(uint64_t block, uint32_t size) {
  // A stub, or the sentinel: one instruction, which the host does.
  if (InStubPage(block)) return 1;
  BlockCount &slot = block_counts_[BlockSlot(block)];
  uint8_t bytes[256];
  uint32_t readable = std::min<uint32_t>(size, sizeof bytes);
  uint32_t instructions = 1;  // a block holds at least the instruction that starts it
  std::optional<uint32_t> known;
  if (instruction_table_ && block >= instruction_table_base_)
    known = instruction_table_->Count(block - instruction_table_base_, readable);
  if (known) {
    instructions = std::max<uint32_t>(*known, 1);
  } else if (readable && uc_mem_read(uc_, block, bytes, readable) == UC_ERR_OK) {
    if (!counter_handle_) {
      csh handle = 0;
      if (cs_open(CS_ARCH_X86, Is64() ? CS_MODE_64 : CS_MODE_32, &handle) == CS_ERR_OK)
        counter_handle_ = handle;
    }
    if (counter_handle_) {
      const uint8_t *code = bytes;
      size_t left = readable;
      uint64_t at = block;
      cs_insn *insn = cs_malloc(counter_handle_);
      uint32_t n = 0;
      while (left && cs_disasm_iter(counter_handle_, &code, &left, &at, insn)) ++n;
      cs_free(insn, 1);
      instructions = std::max<uint32_t>(n, 1);
    }
  }
  slot = {block, size, instructions};
  return instructions;
}

uint32_t Emulator::OnIn(uc_engine *, uint32_t port, int size, void *user) {
  auto &self = *static_cast<Emulator *>(user);
  // All ones is what the guest's IN gets if the device model unwinds instead of answering; the run
  // is being stopped by then.
  uint32_t value = 0xFFFFFFFFu;
  if (!Guarded([&] { value = self.machine_->IoRead(static_cast<uint16_t>(port), size); }))
    self.StopAtSentinel();
  return value;
}

void Emulator::OnOut(uc_engine *, uint32_t port, int size, uint32_t value, void *user) {
  auto &self = *static_cast<Emulator *>(user);
  if (!Guarded([&] { self.machine_->IoWrite(static_cast<uint16_t>(port), size, value); }))
    self.StopAtSentinel();
}

// The processor's own answer does not matter to the firmware, only SI as the machine leaves it
// (the halt probe); EAX to EDX read as zero.
int Emulator::OnCpuid(uc_engine *, void *user) {
  auto &self = *static_cast<Emulator *>(user);
  bool done = Guarded([&] {
    uint64_t si = self.ReadGpr(X86_REG_SI);
    // EAX, EBX and SI must be read before the loop below clears the registers.
    uint16_t after = self.machine_->CpuidReadSi(static_cast<uint32_t>(self.ReadGpr(X86_REG_EAX)),
                                                static_cast<uint32_t>(self.ReadGpr(X86_REG_EBX)),
                                                static_cast<uint16_t>(si));
    for (unsigned reg : {X86_REG_EAX, X86_REG_EBX, X86_REG_ECX, X86_REG_EDX}) self.WriteGpr(reg, 0);
    self.WriteGpr(X86_REG_SI, after);
  });
  if (!done) self.StopAtSentinel();
  // A nonzero result tells Unicorn to skip its own CPUID, which would overwrite the registers set
  // here.
  return 1;
}

void Emulator::OnInterrupt(uc_engine *, uint32_t number, void *user) {
  auto &self = *static_cast<Emulator *>(user);
  // A handler that returns true has dealt with the interrupt, and the run goes on.
  if (self.interrupt_handler && self.interrupt_handler(self, number)) return;
  // INT3 is one byte and INT n two, so INT 0x21 at 0x1000 arrives with 0x1002 and is reported at
  // 0x1000.
  uint64_t pc = self.ProgramCounter();
  // After INT n the program counter is past the instruction; after an exception it is at it.
  if (number >= 32 || number == 3) pc -= number == 3 ? 1 : 2;
  self.StopRun({"fault", pc, self.DescribeInstruction(pc), ExceptionName(number)});
}

bool Emulator::OnInvalidInstruction(uc_engine *, void *user) {
  auto &self = *static_cast<Emulator *>(user);
  uint64_t pc = self.ProgramCounter();
  self.StopRun({"fault", pc, self.DescribeInstruction(pc), "invalid instruction"});
  return false;
}

bool Emulator::OnBadAccess(uc_engine *, uc_mem_type type, uint64_t address, int size, int64_t value,
                           void *user) {
  auto &self = *static_cast<Emulator *>(user);
  if (type == UC_MEM_WRITE_PROT && size > 0 && size <= 8 && self.WriteGuarded(address, size, value))
    return true;
  uint64_t pc = self.ProgramCounter();
  Stop stop{"fault", pc, self.DescribeInstruction(pc), ""};
  const char *what = "access";
  switch (type) {
    case UC_MEM_READ_UNMAPPED:
      what = "read of unmapped memory";
      break;
    case UC_MEM_WRITE_UNMAPPED:
      what = "write to unmapped memory";
      break;
    case UC_MEM_FETCH_UNMAPPED:
      what = "fetch from unmapped memory";
      stop.instruction = "";
      break;
    case UC_MEM_WRITE_PROT:
      what = "write to read-only memory";
      break;
    case UC_MEM_READ_PROT:
      what = "read of unreadable memory";
      break;
    case UC_MEM_FETCH_PROT:
      what = "fetch from non-executable memory";
      break;
    default:
      break;
  }
  stop.detail = fmt::format("{} of {} bytes at 0x{:X}", what, size, address);
  if (self.stack_bottom_ && address < self.stack_bottom_ &&
      address + kPageSize >= self.stack_bottom_) {
    stop.kind = "stack overflow";
    stop.detail = fmt::format("{} bytes written at 0x{:X}, below the stack's end at 0x{:X}", size,
                              address, self.stack_bottom_);
  }
  if (!g_stop) {
    g_stop = std::move(stop);
    self.fault_pending_ = type != UC_MEM_FETCH_UNMAPPED && type != UC_MEM_FETCH_PROT;
    self.fault_address_ = address;
  }
  return false;
}

// The registers are those at the faulting instruction, but the program counter is the start of
// its block: the first instruction from there whose memory operand (or push) covers the faulting
// address is the one. Returns the block's start when none does.
// The instructions of a block that can write memory, decoded once: a loop that stores into a
// watched page over and over asks about the same block every time.
const Emulator::DecodedBlock &Emulator::DecodeBlock(uint64_t block) {
  uint8_t bytes[kMostBlockBytes];
  size_t n = 0;
  for (const Mapping &m : mappings_)
    if (block >= m.address && block - m.address < m.size) {
      n = std::min<uint64_t>(sizeof bytes, m.size - (block - m.address));
      std::memcpy(bytes, m.host + (block - m.address), n);
    }
  if (n == 0)
    while (n < sizeof bytes && uc_mem_read(uc_, block + n, &bytes[n], 1) == UC_ERR_OK) ++n;
  DecodedBlock &decoded = decoded_blocks_[block];
  // Code can change under a block (gdb writes it, an image writes its own code): the bytes
  // decide whether what was decoded still holds.
  if (decoded.bytes.size() == n && std::equal(bytes, bytes + n, decoded.bytes.begin()))
    return decoded;
  if (decoded_blocks_.size() > kMostDecodedBlocks) {
    decoded_blocks_.clear();
    return DecodeBlock(block);
  }
  decoded = DecodedBlock{std::vector<uint8_t>(bytes, bytes + n), {}};
  csh handle;
  if (cs_open(CS_ARCH_X86, Is64() ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK) return decoded;
  cs_option(handle, CS_OPT_DETAIL, CS_OPT_ON);
  cs_insn *insn = nullptr;
  size_t count = cs_disasm(handle, bytes, n, block, 64, &insn);
  for (size_t i = 0; i < count; ++i) {
    const cs_insn &in = insn[i];
    const cs_x86 &x = in.detail->x86;
    DecodedWriter writer{in.address,
                         static_cast<uint8_t>(in.size),
                         in.id == X86_INS_PUSH || in.id == X86_INS_CALL,
                         {}};
    for (unsigned k = 0; k < x.op_count; ++k) {
      const cs_x86_op &op = x.operands[k];
      if (op.type != X86_OP_MEM || op.mem.segment != X86_REG_INVALID) continue;
      writer.operands.push_back({{static_cast<unsigned>(op.mem.base),
                                  static_cast<unsigned>(op.mem.index), op.mem.scale, op.mem.disp},
                                 op.size});
    }
    decoded.writers.push_back(std::move(writer));
    if (cs_insn_group(handle, &in, X86_GRP_JUMP) || cs_insn_group(handle, &in, X86_GRP_CALL) ||
        cs_insn_group(handle, &in, X86_GRP_RET))
      break;
  }
  if (insn) cs_free(insn, count);
  cs_close(&handle);
  return decoded;
}

uint64_t Emulator::LocateFault(uint64_t block, uint64_t address) {
  const DecodedBlock &decoded = DecodeBlock(block);
  unsigned word = Is64() ? 8 : 4;
  auto covers = [&](uint64_t at, unsigned size) {
    return address >= at && address < at + (size ? size : 1);
  };
  for (const DecodedWriter &writer : decoded.writers) {
    if (writer.pushes && covers(StackPointer() - word, word)) return writer.address;
    for (const auto &[memory, size] : writer.operands) {
      Site site;
      site.address = writer.address;
      site.size = writer.size;
      site.memory = memory;
      try {
        if (covers(EffectiveAddress(site), size)) return writer.address;
      } catch (const std::logic_error &) {  // an operand of registers the board does not model
      }
    }
  }
  return block;
}

}  // namespace sim::cpu
