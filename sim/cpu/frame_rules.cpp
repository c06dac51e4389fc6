#include "sim/cpu/frame_rules.h"

#include <capstone/capstone.h>
#include <fmt/format.h>

#include <memory>
#include <optional>
#include <stdexcept>

#include "sim/cpu/disassembler.h"

namespace sim::cpu {

namespace {

// The general register a capstone register is part of; nullopt for any other register.
std::optional<FrameRegister> GeneralRegister(unsigned reg) {
  using R = FrameRegister;
  switch (reg) {
    case X86_REG_RAX:
    case X86_REG_EAX:
    case X86_REG_AX:
    case X86_REG_AL:
    case X86_REG_AH:
      return R::kAx;
    case X86_REG_RCX:
    case X86_REG_ECX:
    case X86_REG_CX:
    case X86_REG_CL:
    case X86_REG_CH:
      return R::kCx;
    case X86_REG_RDX:
    case X86_REG_EDX:
    case X86_REG_DX:
    case X86_REG_DL:
    case X86_REG_DH:
      return R::kDx;
    case X86_REG_RBX:
    case X86_REG_EBX:
    case X86_REG_BX:
    case X86_REG_BL:
    case X86_REG_BH:
      return R::kBx;
    case X86_REG_RSP:
    case X86_REG_ESP:
    case X86_REG_SP:
    case X86_REG_SPL:
      return R::kSp;
    case X86_REG_RBP:
    case X86_REG_EBP:
    case X86_REG_BP:
    case X86_REG_BPL:
      return R::kBp;
    case X86_REG_RSI:
    case X86_REG_ESI:
    case X86_REG_SI:
    case X86_REG_SIL:
      return R::kSi;
    case X86_REG_RDI:
    case X86_REG_EDI:
    case X86_REG_DI:
    case X86_REG_DIL:
      return R::kDi;
    case X86_REG_R8:
    case X86_REG_R8D:
    case X86_REG_R8W:
    case X86_REG_R8B:
      return R::kR8;
    case X86_REG_R9:
    case X86_REG_R9D:
    case X86_REG_R9W:
    case X86_REG_R9B:
      return R::kR9;
    case X86_REG_R10:
    case X86_REG_R10D:
    case X86_REG_R10W:
    case X86_REG_R10B:
      return R::kR10;
    case X86_REG_R11:
    case X86_REG_R11D:
    case X86_REG_R11W:
    case X86_REG_R11B:
      return R::kR11;
    case X86_REG_R12:
    case X86_REG_R12D:
    case X86_REG_R12W:
    case X86_REG_R12B:
      return R::kR12;
    case X86_REG_R13:
    case X86_REG_R13D:
    case X86_REG_R13W:
    case X86_REG_R13B:
      return R::kR13;
    case X86_REG_R14:
    case X86_REG_R14D:
    case X86_REG_R14W:
    case X86_REG_R14B:
      return R::kR14;
    case X86_REG_R15:
    case X86_REG_R15D:
    case X86_REG_R15W:
    case X86_REG_R15B:
      return R::kR15;
    default:
      return std::nullopt;
  }
}

// The registers a function must give back to its caller as it found them: these are the ones
// a prologue saves, and the ones a caller's frame needs restored to show its own values.
bool CallerKeeps(FrameRegister r, bool is64) {
  using R = FrameRegister;
  switch (r) {
    case R::kBx:
    case R::kBp:
    case R::kSi:
    case R::kDi:
      return true;
    case R::kR12:
    case R::kR13:
    case R::kR14:
    case R::kR15:
      return is64;
    default:
      return false;
  }
}

// What is known of the frame before an instruction: how far below the CFA the stack pointer is,
// and the frame pointer once one is set up.
struct State {
  bool sp_known = true;
  int32_t sp = 0;  // CFA - SP
  bool fp = false;
  int32_t bp = 0;  // CFA - BP while fp
  std::map<FrameRegister, int32_t> saved;
  bool prologue = true;  // nothing but saves, the frame pointer and the stack allocation so far

  bool SameFrame(const State &o) const {
    return sp_known == o.sp_known && (!sp_known || sp == o.sp) && fp == o.fp &&
           (!fp || bp == o.bp) && saved == o.saved;
  }
};

struct Instruction {
  uint32_t offset;  // from the image base
  uint8_t size;
  unsigned id;
  cs_x86 x86;
  bool writes_sp;
  bool writes_bp;
  bool jump;  // a jump or branch (capstone's jump group)
};

bool IsRegister(const cs_x86_op &op, FrameRegister r) {
  return op.type == X86_OP_REG && GeneralRegister(op.reg) == r;
}

class FunctionWalk {
 public:
  FunctionWalk(const std::vector<Instruction> &code, const CodeRange &function, uint64_t base,
               bool is64, const std::map<uint32_t, uint32_t> &callee_pops, FrameTable &table)
      : code_(code),
        start_(static_cast<uint32_t>(function.address - base)),
        end_(start_ + function.size),
        name_(function.name),
        word_(is64 ? 8 : 4),
        is64_(is64),
        callee_pops_(callee_pops),
        table_(table) {}

  FunctionFrames Run() {
    states_.assign(code_.size(), std::nullopt);
    State entry;
    entry.sp = word_;  // the return address
    if (!code_.empty()) Reach(0, entry);
    std::optional<State> through_table;
    for (;;) {
      while (!work_.empty()) {
        size_t i = work_.back();
        work_.pop_back();
        Step(i);
      }
      // Code no branch reaches directly: the cases of a jump table go with the frame of the jump
      // through it; padding between functions is left alone.
      if (!through_table && !indirect_.empty()) through_table = indirect_.front();
      if (!through_table) break;
      size_t i = 0;
      while (i < code_.size() &&
             (states_[i] || code_[i].id == X86_INS_INT3 || code_[i].id == X86_INS_NOP))
        ++i;
      if (i == code_.size()) break;
      Reach(i, *through_table);
    }
    return Rows();
  }

 private:
  void Problem(const Instruction &insn, const std::string &what) {
    table_.problems.push_back(fmt::format("{}+0x{:x}: {}", name_, insn.offset - start_, what));
  }

  std::optional<size_t> IndexOf(uint32_t offset) const {
    auto it = std::lower_bound(code_.begin(), code_.end(), offset,
                               [](const Instruction &i, uint32_t o) { return i.offset < o; });
    if (it == code_.end() || it->offset != offset) return std::nullopt;
    return static_cast<size_t>(it - code_.begin());
  }

  // An instruction reached along two paths takes what both agree on: a frame pointer one path
  // has and the other not is no frame pointer there. A stack pointer at two depths is a problem.
  void Reach(size_t i, const State &state) {
    if (!states_[i]) {
      states_[i] = state;
      work_.push_back(i);
      return;
    }
    State &was = *states_[i];
    if (was.SameFrame(state)) return;
    if (was.sp_known && state.sp_known && was.sp != state.sp) {
      Problem(code_[i], "reached with the stack pointer at two depths");
      return;
    }
    State merged = was;
    merged.sp_known = was.sp_known && state.sp_known;
    merged.fp = was.fp && state.fp && was.bp == state.bp;
    std::erase_if(merged.saved, [&](const auto &save) {
      auto other = state.saved.find(save.first);
      return other == state.saved.end() || other->second != save.second;
    });
    merged.prologue = was.prologue && state.prologue;
    if (merged.SameFrame(was)) return;
    was = merged;
    work_.push_back(i);
  }

  void ReachOffset(const Instruction &from, uint32_t offset, const State &state) {
    if (offset < start_ || offset >= end_) return;  // a tail call: the frame leaves with it
    if (auto i = IndexOf(offset)) {
      Reach(*i, state);
    } else {
      Problem(from, fmt::format("a branch into the middle of an instruction at +0x{:x}",
                                offset - start_));
    }
  }

  void Step(size_t i) {
    const Instruction &insn = code_[i];
    State s = *states_[i];
    const cs_x86 &x = insn.x86;
    const cs_x86_op *op0 = x.op_count > 0 ? &x.operands[0] : nullptr;
    const cs_x86_op *op1 = x.op_count > 1 ? &x.operands[1] : nullptr;
    bool falls_through = true;
    bool ends_prologue = true;
    switch (insn.id) {
      case X86_INS_PUSH: {
        s.sp += op0 && op0->size == 2 ? 2 : word_;
        std::optional<FrameRegister> r =
            op0 && op0->type == X86_OP_REG ? GeneralRegister(op0->reg) : std::nullopt;
        if (r && s.prologue && CallerKeeps(*r, is64_) && !s.saved.count(*r)) {
          s.saved[*r] = -s.sp;
          ends_prologue = false;
        }
        break;
      }
      case X86_INS_PUSHFD:
      case X86_INS_PUSHFQ:
      case X86_INS_PUSHF:
        s.sp += insn.id == X86_INS_PUSHF ? 2 : word_;
        break;
      case X86_INS_POP: {
        s.sp -= op0 && op0->size == 2 ? 2 : word_;
        std::optional<FrameRegister> r =
            op0 && op0->type == X86_OP_REG ? GeneralRegister(op0->reg) : std::nullopt;
        if (r == FrameRegister::kSp) s.sp_known = false;
        if (r == FrameRegister::kBp) s.fp = false;
        if (r) s.saved.erase(*r);
        break;
      }
      case X86_INS_POPFD:
      case X86_INS_POPFQ:
      case X86_INS_POPF:
        s.sp -= insn.id == X86_INS_POPF ? 2 : word_;
        break;
      case X86_INS_SUB:
      case X86_INS_ADD:
        if (op0 && IsRegister(*op0, FrameRegister::kSp)) {
          if (op1 && op1->type == X86_OP_IMM) {
            s.sp += static_cast<int32_t>(insn.id == X86_INS_SUB ? op1->imm : -op1->imm);
            ends_prologue = insn.id != X86_INS_SUB;
          } else {
            s.sp_known = false;
          }
        } else {
          Other(insn, s);
        }
        break;
      case X86_INS_LEA:
        Lea(insn, s, &ends_prologue);
        break;
      case X86_INS_MOV:
        if (op0 && op1 && IsRegister(*op0, FrameRegister::kBp) &&
            IsRegister(*op1, FrameRegister::kSp) && s.sp_known && s.prologue) {
          s.fp = true;
          s.bp = s.sp;
          ends_prologue = false;
        } else if (op0 && op1 && IsRegister(*op0, FrameRegister::kSp) &&
                   IsRegister(*op1, FrameRegister::kBp)) {
          s.sp_known = s.fp;
          s.sp = s.bp;
        } else {
          Other(insn, s);
        }
        break;
      case X86_INS_LEAVE:
        s.sp_known = s.fp;
        s.sp = s.bp - word_;
        s.fp = false;
        s.saved.erase(FrameRegister::kBp);
        break;
      case X86_INS_CALL: {
        uint32_t pops = 0;
        if (op0 && op0->type == X86_OP_IMM) {
          auto it = callee_pops_.find(static_cast<uint32_t>(op0->imm));
          if (it != callee_pops_.end()) pops = it->second;
        }
        s.sp -= static_cast<int32_t>(pops);
        break;
      }
      case X86_INS_RET:
      case X86_INS_RETF:
      case X86_INS_INT3:
      case X86_INS_UD2:
      case X86_INS_HLT:
        falls_through = false;
        break;
      default:
        if (insn.jump) {
          falls_through = insn.id != X86_INS_JMP && insn.id != X86_INS_LJMP;
          if (op0 && op0->type == X86_OP_IMM)
            ReachOffset(insn, static_cast<uint32_t>(op0->imm), Ended(s, true));
          else if (insn.id == X86_INS_JMP)
            indirect_.push_back(Ended(s, true));  // a jump table's cases, or a tail call
        } else {
          Other(insn, s);
        }
        break;
    }
    if (falls_through && i + 1 < code_.size() && code_[i + 1].offset < end_)
      Reach(i + 1, Ended(s, ends_prologue));
  }

  State Ended(State s, bool ends_prologue) const {
    if (ends_prologue) s.prologue = false;
    return s;
  }

  void Lea(const Instruction &insn, State &s, bool *ends_prologue) {
    const cs_x86 &x = insn.x86;
    if (x.op_count != 2 || x.operands[1].type != X86_OP_MEM) return Other(insn, s);
    const x86_op_mem &m = x.operands[1].mem;
    auto base = GeneralRegister(m.base);
    bool plain = m.index == X86_REG_INVALID;
    int32_t disp = static_cast<int32_t>(m.disp);
    if (IsRegister(x.operands[0], FrameRegister::kSp)) {
      if (plain && base == FrameRegister::kSp) {
        s.sp -= disp;
      } else if (plain && base == FrameRegister::kBp && s.fp) {
        s.sp_known = true;
        s.sp = s.bp - disp;
      } else {
        s.sp_known = false;
      }
    } else if (IsRegister(x.operands[0], FrameRegister::kBp) && plain &&
               base == FrameRegister::kSp && s.sp_known && s.prologue) {
      s.fp = true;
      s.bp = s.sp - disp;
      *ends_prologue = false;
    } else {
      Other(insn, s);
    }
  }

  // Any other instruction: what it writes of the stack and frame pointers is lost to the rule.
  static void Other(const Instruction &insn, State &s) {
    if (insn.writes_sp) s.sp_known = false;
    if (insn.writes_bp) s.fp = false;
  }

  FunctionFrames Rows() {
    FunctionFrames f{start_, end_ - start_, name_, {}};
    FrameRow last{start_, FrameRegister::kSp, word_, {}};
    f.rows.push_back(last);
    for (size_t i = 0; i < code_.size(); ++i) {
      if (!states_[i])
        continue;  // never reached: padding, or code after a call that does not return
      const State &s = *states_[i];
      // The stack pointer while it is known (a frame pointer set up in the prologue may still be
      // put to other uses later), else the frame pointer.
      FrameRow row{code_[i].offset, FrameRegister::kSp, s.sp, s.saved};
      if (!s.sp_known && s.fp) {
        row.cfa_register = FrameRegister::kBp;
        row.cfa_offset = s.bp;
      } else if (!s.sp_known) {
        Problem(code_[i], "the stack pointer is lost");
        break;
      }
      if (!row.SameRule(last)) {
        if (f.rows.back().offset == row.offset) f.rows.pop_back();
        f.rows.push_back(row);
        last = row;
      }
    }
    return f;
  }

  const std::vector<Instruction> &code_;
  uint32_t start_;
  uint32_t end_;
  std::string name_;
  int32_t word_;
  bool is64_;
  const std::map<uint32_t, uint32_t> &callee_pops_;
  FrameTable &table_;
  std::vector<std::optional<State>> states_;
  std::vector<size_t> work_;
  std::vector<State> indirect_;
};

// Decodes one function, one instruction after the other from its start.
std::vector<Instruction> Decode(const Disassembler &d, const uint8_t *code, uint64_t base,
                                const CodeRange &f, FrameTable &table) {
  std::unique_ptr<cs_insn, void (*)(cs_insn *)> insn(cs_malloc(d.handle),
                                                     [](cs_insn *i) { cs_free(i, 1); });
  std::vector<Instruction> out;
  const uint8_t *bytes = code + (f.address - base);
  size_t left = f.size;
  uint64_t address = f.address;
  while (left > 0 && cs_disasm_iter(d.handle, &bytes, &left, &address, insn.get())) {
    Instruction i{static_cast<uint32_t>(insn->address - base),
                  static_cast<uint8_t>(insn->size),
                  insn->id,
                  insn->detail->x86,
                  false,
                  false,
                  cs_insn_group(d.handle, insn.get(), CS_GRP_JUMP)};
    cs_regs read, written;
    uint8_t nread = 0, nwritten = 0;
    if (cs_regs_access(d.handle, insn.get(), read, &nread, written, &nwritten) == CS_ERR_OK) {
      for (unsigned k = 0; k < nwritten; ++k) {
        auto r = GeneralRegister(written[k]);
        i.writes_sp |= r == FrameRegister::kSp;
        i.writes_bp |= r == FrameRegister::kBp;
      }
    }
    if (insn->id == X86_INS_CALL) table.flow[i.offset] = {CallFlow::kCall, i.size};
    if (insn->id == X86_INS_RET) table.flow[i.offset] = {CallFlow::kReturn, i.size};
    out.push_back(i);
  }
  return out;
}

}  // namespace

FrameTable FindFrameRules(const uint8_t *code, uint64_t base,
                          const std::vector<CodeRange> &functions, bool is64) {
  FrameTable table;
  table.is64 = is64;
  Disassembler d(is64);
  std::vector<std::vector<Instruction>> decoded;
  // What a callee pops of its arguments as it returns (RET n: the IA-32 helpers the compiler
  // calls are stdcall), by the callee's offset.
  std::map<uint32_t, uint32_t> callee_pops;
  for (const CodeRange &f : functions) {
    decoded.push_back(Decode(d, code, base, f, table));
    for (const Instruction &i : decoded.back())
      if (i.id == X86_INS_RET && i.x86.op_count == 1 && i.x86.operands[0].type == X86_OP_IMM)
        callee_pops[static_cast<uint32_t>(f.address - base)] =
            static_cast<uint32_t>(i.x86.operands[0].imm);
  }
  for (size_t k = 0; k < functions.size(); ++k) {
    // Call targets are absolute addresses to the decoder: offsets here.
    for (Instruction &i : decoded[k])
      if ((i.id == X86_INS_CALL || i.jump) && i.x86.op_count == 1 &&
          i.x86.operands[0].type == X86_OP_IMM)
        i.x86.operands[0].imm -= static_cast<int64_t>(base);
    table.functions.push_back(
        FunctionWalk(decoded[k], functions[k], base, is64, callee_pops, table).Run());
  }
  return table;
}

}  // namespace sim::cpu
