// Where each instruction of an image's functions finds its caller: the call frame information a
// debugger unwinds with, worked out from the code itself. The images carry no unwind tables (the
// IA-32 target has none, and the debug twins' DWARF describes no frames), so every function is
// decoded (capstone) and followed along its branches from its entry, keeping track of the stack
// pointer, of a frame pointer once one is set up, and of where the prologue saved the registers
// the caller keeps. gdb reads the result as DWARF call frame information (debug_frame.h) and
// finds true frames at every instruction: prologues, bodies, epilogues, leaf functions.
//
// The same decoding tells which instructions call and which return, for the emulator's shadow
// call stack (shadow_stack.h).
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "sim/cpu/instruction_sites.h"

namespace sim::cpu {

// The registers a rule names, in the processor's terms; DWARF numbers are the writer's business.
enum class FrameRegister : uint8_t {
  kAx,
  kCx,
  kDx,
  kBx,
  kSp,
  kBp,
  kSi,
  kDi,
  kR8,
  kR9,
  kR10,
  kR11,
  kR12,
  kR13,
  kR14,
  kR15,
};
constexpr unsigned kFrameRegisters = 16;

// The rule from one instruction on: the canonical frame address (the stack pointer as it was
// before the call that entered the function) is cfa_register + cfa_offset; the return address
// lies just below it; each register in `saved` was saved at CFA + its (negative) offset.
struct FrameRow {
  uint32_t offset = 0;  // from the image base
  FrameRegister cfa_register = FrameRegister::kSp;
  int32_t cfa_offset = 0;
  std::map<FrameRegister, int32_t> saved;
  bool SameRule(const FrameRow &other) const {
    return cfa_register == other.cfa_register && cfa_offset == other.cfa_offset &&
           saved == other.saved;
  }
};

struct FunctionFrames {
  uint32_t offset = 0;  // the function's start, from the image base
  uint32_t size = 0;
  std::string name;
  std::vector<FrameRow> rows;  // the first at the function's start; one more where the rule changes
};

// What an instruction does to the flow of calls.
enum class CallFlow : uint8_t { kNone, kCall, kReturn };

struct FrameTable {
  bool is64 = false;
  std::vector<FunctionFrames> functions;
  // Calls and returns by offset from the image base, with the instruction's size.
  std::map<uint32_t, std::pair<CallFlow, uint8_t>> flow;
  // What could not be followed, by function ("FillFromVpd+0x1c: the stack pointer is lost");
  // such a function keeps the rows up to there.
  std::vector<std::string> problems;
};

// code holds the image's bytes at `base`, its run address; functions as for FindSites. Offsets
// in the table are from base.
FrameTable FindFrameRules(const uint8_t *code, uint64_t base,
                          const std::vector<CodeRange> &functions, bool is64);

}  // namespace sim::cpu
