/*
 * Decodes x86 machine code with Capstone and picks out the instructions that cannot simply run as
 * they are. FindSites walks the given functions in a straight line, lets Classify judge each
 * instruction by its id, its operands and the role its function's name gives it, and returns the
 * sites in address order, with whole waits put in on request. DecodeCode and InstructionTable
 * decode the same ranges for other ends: branch targets, and counting the instructions in a
 * stretch of bytes. In these three, `code` points at the byte whose address is `base`, so each
 * range must lie inside that buffer.
 */
#include "sim/cpu/instruction_sites.h"

#include <capstone/capstone.h>
#include <fmt/format.h>

#include <algorithm>
#include <memory>
#include <stdexcept>

#include "sim/cpu/disassembler.h"

namespace sim::cpu {

namespace {

std::string TextOf(const cs_insn &insn) {
  return insn.op_str[0] ? fmt::format("{} {}", insn.mnemonic, insn.op_str) : insn.mnemonic;
}

bool IsStackRegister(unsigned reg) {
  return reg == X86_REG_ESP || reg == X86_REG_RSP || reg == X86_REG_EBP || reg == X86_REG_RBP;
}

// Control and debug registers the board models: CR4; DR2, DR3 and DR7.
int ControlNumber(unsigned reg) {
  return reg == X86_REG_CR4 ? 4 : -1;
}
int DebugNumber(unsigned reg) {
  switch (reg) {
    case X86_REG_DR2:
      return 2;
    case X86_REG_DR3:
      return 3;
    case X86_REG_DR7:
      return 7;
    default:
      return -1;
  }
}
// Wider than ControlNumber and DebugNumber on purpose: a move to or from CR0 is recognised here,
// gets no number there, and so ends up as an unmodelled site instead of passing as an ordinary
// MOV.
bool IsControlOrDebug(unsigned reg) {
  return (reg >= X86_REG_CR0 && reg <= X86_REG_CR15) || (reg >= X86_REG_DR0 && reg <= X86_REG_DR15);
}

// Whatever reaches the processor's privileged state, the I/O string instructions, interrupts,
// system calls and instructions whose results differ from run to run.
bool IsUnmodelled(csh handle, const cs_insn &insn) {
  switch (insn.id) {
    case X86_INS_INSB:
    case X86_INS_INSW:
    case X86_INS_INSD:
    case X86_INS_OUTSB:
    case X86_INS_OUTSW:
    case X86_INS_OUTSD:
    case X86_INS_SYSCALL:
    case X86_INS_SYSENTER:
    case X86_INS_RDPMC:
    case X86_INS_RDTSCP:
    case X86_INS_RDRAND:
    case X86_INS_RDSEED:
    case X86_INS_XGETBV:
    case X86_INS_UD2:
      return true;
    default:
      break;
  }
  return cs_insn_group(handle, &insn, X86_GRP_PRIVILEGE) ||
         cs_insn_group(handle, &insn, X86_GRP_INT) || cs_insn_group(handle, &insn, X86_GRP_IRET);
}

// Keeps Capstone's register ids, not values: the address can only be worked out from the registers
// at the moment the site is reached. An absent base or index is X86_REG_INVALID.
MemoryOperand MemoryOf(const cs_x86_op &op) {
  return {static_cast<unsigned>(op.mem.base), static_cast<unsigned>(op.mem.index), op.mem.scale,
          op.mem.disp};
}

// The one register access of an MMIO function: a load (MOV or MOVZX into a register) or a store
// (MOV from a register or an immediate) whose address is not on the stack.
bool MmioAccess(const cs_insn &insn, bool read, Site &site) {
  // In a read function "mov eax, [ebp+8]" is turned down because its base is a stack register,
  // while "movzx eax, word ptr [ecx]" gives width 2, reg eax and zero_extend. The site may be
  // partly filled when this returns false, so its fields count only after true.
  const cs_x86 &x = insn.detail->x86;
  if (x.op_count != 2 || (insn.id != X86_INS_MOV && insn.id != X86_INS_MOVZX)) return false;
  const cs_x86_op &to = x.operands[0];
  const cs_x86_op &from = x.operands[1];
  const cs_x86_op &memory = read ? from : to;
  if (memory.type != X86_OP_MEM || IsStackRegister(memory.mem.base) ||
      memory.mem.segment != X86_REG_INVALID)
    return false;
  site.kind = read ? SiteKind::kMmioRead : SiteKind::kMmioWrite;
  site.width = memory.size;
  site.memory = MemoryOf(memory);
  if (read) {
    if (to.type != X86_OP_REG) return false;
    site.reg = to.reg;
    site.zero_extend = insn.id == X86_INS_MOVZX;
  } else if (from.type == X86_OP_REG) {
    site.reg = from.reg;
  } else if (from.type == X86_OP_IMM) {
    site.immediate = from.imm;
  } else {
    return false;
  }
  return true;
}

enum class Role { kOrdinary, kMmioRead, kMmioWrite, kTrap };

// The MMIO names match by prefix, so whatever follows it, such as a width, is accepted; the trap
// function must match in full.
Role RoleOf(const std::string &name) {
  if (name.rfind("hw::MmioRead", 0) == 0) return Role::kMmioRead;
  if (name.rfind("hw::MmioWrite", 0) == 0) return Role::kMmioWrite;
  if (name == "hw::TrapOut32") return Role::kTrap;
  return Role::kOrdinary;
}

// The site of one instruction, if it is one.
bool Classify(csh handle, const cs_insn &insn, Role role, const SiteOptions &options, Site &site) {
  site = Site();
  site.address = insn.address;
  site.size = static_cast<uint8_t>(insn.size);
  // Comes before every other test, so an id the caller handles itself never becomes a site,
  // whatever the function's role.
  if (options.handled.count(insn.id)) return false;
  const cs_x86 &x = insn.detail->x86;
  switch (insn.id) {
    case X86_INS_RDMSR:
      site.kind = SiteKind::kReadMsr;
      return true;
    case X86_INS_WRMSR:
      site.kind = SiteKind::kWriteMsr;
      return true;
    case X86_INS_RDTSC:
      site.kind = SiteKind::kReadTsc;
      return true;
    case X86_INS_PAUSE:
      site.kind = SiteKind::kPause;
      return true;
    case X86_INS_SIDT:
      if (x.op_count == 1 && x.operands[0].type == X86_OP_MEM) {
        site.kind = SiteKind::kStoreIdtr;
        site.memory = MemoryOf(x.operands[0]);
        return true;
      }
      break;
    case X86_INS_OUT:
      if (role == Role::kTrap) {
        site.kind = SiteKind::kTrapOut;
        return true;
      }
      // Returning, not breaking, keeps OUT away from the unmodelled check below.
      return false;  // port output goes to the machine through the emulator's OUT hook
    case X86_INS_MOV:
      if (x.op_count == 2 && x.operands[0].type == X86_OP_REG && x.operands[1].type == X86_OP_REG &&
          (IsControlOrDebug(x.operands[0].reg) || IsControlOrDebug(x.operands[1].reg))) {
        // The special register is the destination of a write. "mov cr4, eax" gives kWriteControl
        // with number 4 and reg eax; "mov eax, dr7" gives kReadDebug with number 7 and reg eax.
        bool write = IsControlOrDebug(x.operands[0].reg);
        unsigned special = write ? x.operands[0].reg : x.operands[1].reg;
        site.reg = write ? x.operands[1].reg : x.operands[0].reg;
        if (ControlNumber(special) >= 0) {
          site.kind = write ? SiteKind::kWriteControl : SiteKind::kReadControl;
          site.number = ControlNumber(special);
          return true;
        }
        if (DebugNumber(special) >= 0) {
          site.kind = write ? SiteKind::kWriteDebug : SiteKind::kReadDebug;
          site.number = DebugNumber(special);
          return true;
        }
        site.kind = SiteKind::kUnmodelled;
        return true;
      }
      break;
    default:
      break;
  }
  if ((role == Role::kMmioRead || role == Role::kMmioWrite) &&
      MmioAccess(insn, role == Role::kMmioRead, site))
    return true;
  // CPUID and IN are excepted by id, so they stay without a site even where Capstone's groups
  // would mark them.
  if (IsUnmodelled(handle, insn) && insn.id != X86_INS_CPUID && insn.id != X86_INS_IN) {
    site.kind = SiteKind::kUnmodelled;
    return true;
  }
  return false;
}

}  // namespace

// Lists the instructions by offset from base. A function's decoding stops at the first bytes that
// make no instruction, where FindSites would skip on.
std::vector<CodeInstruction> DecodeCode(const uint8_t *code, uint64_t base,
                                        const std::vector<CodeRange> &functions, bool is64) {
  Disassembler d(is64);
  // One buffer is reused for every instruction, so anything needed later must be copied out.
  // Declared after `d`, it is freed before the disassembler goes.
  std::unique_ptr<cs_insn, void (*)(cs_insn *)> insn(cs_malloc(d.handle),
                                                    [](cs_insn *i) { cs_free(i, 1); });
  std::vector<CodeInstruction> out;
  for (const CodeRange &f : functions) {
    const uint8_t *bytes = code + (f.address - base);
    size_t left = f.size;
    uint64_t address = f.address;
    while (left > 0 && cs_disasm_iter(d.handle, &bytes, &left, &address, insn.get())) {
      CodeInstruction i{static_cast<uint32_t>(insn->address - base),
                        static_cast<uint8_t>(insn->size)};
      const cs_x86 &x86 = insn->detail->x86;
      bool transfer = cs_insn_group(d.handle, insn.get(), CS_GRP_JUMP) ||
                      cs_insn_group(d.handle, insn.get(), CS_GRP_CALL);
      // Capstone gives a relative branch's operand as the absolute target. With base 0x10000, a
      // JNE to 0x10040 gets target 0x40 and conditional true; a CALL there is direct but not
      // conditional, and a call through a register has no target.
      if (transfer && x86.op_count == 1 && x86.operands[0].type == X86_OP_IMM &&
          static_cast<uint64_t>(x86.operands[0].imm) >= base) {
        i.direct = true;
        i.target = static_cast<uint32_t>(static_cast<uint64_t>(x86.operands[0].imm) - base);
        i.conditional = cs_insn_group(d.handle, insn.get(), CS_GRP_JUMP) &&
                        insn->id != X86_INS_JMP && insn->id != X86_INS_LJMP;
      }
      out.push_back(i);
    }
  }
  std::sort(out.begin(), out.end(),
            [](const CodeInstruction &a, const CodeInstruction &b) { return a.offset < b.offset; });
  // Overlapping ranges, or two names for one address, yield the same offset twice. std::unique
  // drops only neighbours, hence the sort first.
  out.erase(std::unique(out.begin(), out.end(),
                        [](const auto &a, const auto &b) { return a.offset == b.offset; }),
            out.end());
  return out;
}

// Builds three arrays. Instructions at offsets 0, 2 and 8 with sizes 2, 3 and 1 give ends_ 2, 5, 9
// and run_end_ 2, 2, 3, since the gap at 5 breaks the run; index_ has 9 entries, with
// kNoInstruction wherever no instruction starts.
InstructionTable::InstructionTable(const uint8_t *code, uint64_t base,
                                   const std::vector<CodeRange> &functions, bool is64) {
  csh handle = 0;
  // Operand detail stays off, Capstone's default, as only address and size are read; insn->detail
  // must not be used here.
  if (cs_open(CS_ARCH_X86, is64 ? CS_MODE_64 : CS_MODE_32, &handle) != CS_ERR_OK)
    throw std::runtime_error("capstone: cannot open an x86 disassembler");
  cs_insn *insn = cs_malloc(handle);
  std::vector<std::pair<uint32_t, uint8_t>> found;
  for (const CodeRange &f : functions) {
    const uint8_t *bytes = code + (f.address - base);
    size_t left = f.size;
    uint64_t address = f.address;
    // Bytes that decode to nothing end the function's run: a block there is decoded as it comes.
    while (left > 0 && cs_disasm_iter(handle, &bytes, &left, &address, insn))
      found.emplace_back(static_cast<uint32_t>(insn->address - base),
                         static_cast<uint8_t>(insn->size));
  }
  cs_free(insn, 1);
  cs_close(&handle);
  std::sort(found.begin(), found.end());
  found.erase(std::unique(found.begin(), found.end(),
                          [](const auto &a, const auto &b) { return a.first == b.first; }),
              found.end());
  uint32_t size = found.empty() ? 0 : found.back().first + found.back().second;
  index_.assign(size, kNoInstruction);
  ends_.resize(found.size());
  run_end_.resize(found.size());
  for (size_t i = 0; i < found.size(); ++i) {
    index_[found[i].first] = static_cast<uint32_t>(i);
    ends_[i] = found[i].first + found[i].second;
  }
  // Goes backwards because each entry copies the run end of the next one. A run passes from one
  // function into the next when no byte lies between them.
  for (size_t i = found.size(); i-- > 0;)
    run_end_[i] = i + 1 < found.size() && found[i + 1].first == ends_[i]
                      ? run_end_[i + 1]
                      : static_cast<uint32_t>(i + 1);
}

// With the constructor's example, Count(0, 5) is 2 and Count(0, 4) is 1, as the cut instruction is
// left out. Count(0, 6) is empty because the run ends at 5, and so is Count(1, 1), which starts
// inside an instruction. Zero bytes from a valid start count 0.
std::optional<uint32_t> InstructionTable::Count(uint64_t offset, uint32_t bytes) const {
  if (offset >= index_.size() || index_[offset] == kNoInstruction) return std::nullopt;
  uint32_t first = index_[offset], last = run_end_[first];
  uint64_t end = offset + bytes;
  // The run must reach the end of the range (or an instruction cut by it), as the decoder would.
  if (ends_[last - 1] < end) return std::nullopt;
  auto fits = std::upper_bound(ends_.begin() + first, ends_.begin() + last, end);
  return static_cast<uint32_t>(fits - (ends_.begin() + first));
}

std::vector<Site> FindSites(const uint8_t *code, uint64_t base,
                            const std::vector<CodeRange> &functions, const SiteOptions &options) {
  Disassembler d(options.is64);
  std::vector<Site> sites;
  std::unique_ptr<cs_insn, void (*)(cs_insn *)> insn(cs_malloc(d.handle),
                                                     [](cs_insn *i) { cs_free(i, 1); });
  for (const CodeRange &f : functions) {
    Role role = RoleOf(f.name);
    unsigned found = 0;
    const uint8_t *bytes = code + (f.address - base);
    size_t left = f.size;
    uint64_t address = f.address;
    while (left > 0) {
      // A failed decode leaves the pointer, length and address where they were, so all three are
      // moved by hand; otherwise the loop would never end.
      if (!cs_disasm_iter(d.handle, &bytes, &left, &address, insn.get())) {
        // Bytes that decode to nothing: a fault if ever run; skip one and go on.
        ++bytes;
        --left;
        ++address;
        continue;
      }
      Site site;
      if (!Classify(d.handle, *insn, role, options, site)) continue;
      if (site.kind == SiteKind::kMmioRead || site.kind == SiteKind::kMmioWrite ||
          site.kind == SiteKind::kTrapOut)
        ++found;
      site.text = TextOf(*insn);  // only for sites: most instructions are none
      sites.push_back(site);
    }
    // Guards the assumption that such a function touches its register or port exactly once. None
    // found, or a second one, stops the whole search with an exception.
    if (role != Role::kOrdinary && found != 1)
      throw std::runtime_error(
          fmt::format("{}: {} {} found where there must be one", f.name, found,
                      role == Role::kTrap ? "trap outputs" : "register accesses"));
  }
  std::sort(sites.begin(), sites.end(),
            [](const Site &a, const Site &b) { return a.address < b.address; });
  if (options.whole_waits) return WithWholeWaits(std::move(sites), functions);
  return sites;
}

// Works on a finished list, so the plain sites need not be found again. Only the site at the
// wait's first address is replaced; sites further inside the function stay. If the function is
// listed twice at one address, the second pass replaces the first's wait and one remains.
std::vector<Site> WithWholeWaits(std::vector<Site> sites, const std::vector<CodeRange> &functions) {
  for (const CodeRange &f : functions) {
    if (f.name != "hw::SpinUntilTscPast") continue;
    // The wait's own site replaces whatever instruction site its first instruction is.
    std::erase_if(sites, [&](const Site &s) { return s.address == f.address; });
    Site wait;
    wait.address = f.address;
    wait.kind = SiteKind::kWholeWait;
    wait.text = "hw::SpinUntilTscPast, the whole wait at once";
    sites.push_back(wait);
  }
  // The waits were appended at the end, so address order has to be restored.
  std::sort(sites.begin(), sites.end(),
            [](const Site &a, const Site &b) { return a.address < b.address; });
  return sites;
}

// Gives the text of the first instruction only, or an empty string when the bytes do not decode.
std::string Disassemble(const uint8_t *bytes, size_t size, uint64_t address, bool is64) {
  Disassembler d(is64);
  cs_insn *insn = nullptr;
  size_t n = cs_disasm(d.handle, bytes, size, address, 1, &insn);
  std::string text = n ? TextOf(insn[0]) : "";
  if (n) cs_free(insn, n);
  return text;
}

}  // namespace sim::cpu
