// The parts of the gdb stub on their own: the frame rules worked out of made-up code (prologues,
// epilogues, a frame pointer, a callee that pops its arguments, a register that only looks like a
// frame pointer, a jump table's cases), their DWARF encoding, the shadow call stack, breakpoints
// and watchpoints, and the monitor commands.
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <string>
#include <vector>

#include "sim/cpu/debug_frame.h"
#include "sim/cpu/frame_rules.h"
#include "sim/cpu/gdb_monitor.h"
#include "sim/cpu/gdb_points.h"
#include "sim/cpu/gdb_replay.h"
#include "sim/cpu/shadow_stack.h"

namespace {

using sim::cpu::CallFlow;
using sim::cpu::FrameRegister;
using sim::cpu::FrameRow;
using sim::cpu::FrameTable;

constexpr uint64_t kBase = 0x10000;

struct Function {
  std::string name;
  std::vector<uint8_t> bytes;
};

// The functions laid out one after the other from kBase, and their frame rules.
FrameTable RulesOf(const std::vector<Function> &functions, bool is64,
                   std::vector<uint32_t> *starts = nullptr) {
  static std::vector<uint8_t> code;
  code.assign(0x1000, 0xCC);
  std::vector<sim::cpu::CodeRange> ranges;
  uint32_t at = 0;
  for (const Function &f : functions) {
    std::memcpy(code.data() + at, f.bytes.data(), f.bytes.size());
    ranges.push_back({kBase + at, static_cast<uint32_t>(f.bytes.size()), f.name});
    if (starts) starts->push_back(at);
    at += static_cast<uint32_t>(f.bytes.size() + 16 - f.bytes.size() % 16);
  }
  return sim::cpu::FindFrameRules(code.data(), kBase, ranges, is64);
}

// The rule that holds at an offset into the first function.
FrameRow RuleAt(const FrameTable &table, uint32_t offset, size_t function = 0) {
  const auto &rows = table.functions.at(function).rows;
  FrameRow rule = rows.front();
  for (const FrameRow &row : rows)
    if (row.offset <= table.functions.at(function).offset + offset) rule = row;
  return rule;
}

TEST(FrameRules, FollowAnX64PrologueBodyAndEpilogue) {
  // push rsi; push rbx; sub rsp, 0x28; call +0; add rsp, 0x28; pop rbx; pop rsi; ret
  FrameTable t = RulesOf({{"f",
                           {0x56, 0x53, 0x48, 0x83, 0xEC, 0x28, 0xE8, 0x00, 0x00, 0x00, 0x00, 0x48,
                            0x83, 0xC4, 0x28, 0x5B, 0x5E, 0xC3}}},
                         true);
  EXPECT_TRUE(t.problems.empty()) << t.problems.front();
  struct Case {
    uint32_t offset;
    int32_t cfa;
    std::map<FrameRegister, int32_t> saved;
  } cases[] = {
      {0, 8, {}},
      {1, 16, {{FrameRegister::kSi, -16}}},
      {2, 24, {{FrameRegister::kSi, -16}, {FrameRegister::kBx, -24}}},
      {6, 64, {{FrameRegister::kSi, -16}, {FrameRegister::kBx, -24}}},   // the call
      {15, 24, {{FrameRegister::kSi, -16}, {FrameRegister::kBx, -24}}},  // pop rbx
      {16, 16, {{FrameRegister::kSi, -16}}},
      {17, 8, {}},  // ret
  };
  for (const Case &c : cases) {
    FrameRow rule = RuleAt(t, c.offset);
    EXPECT_EQ(rule.cfa_register, FrameRegister::kSp) << c.offset;
    EXPECT_EQ(rule.cfa_offset, c.cfa) << c.offset;
    EXPECT_EQ(rule.saved, c.saved) << c.offset;
  }
  EXPECT_EQ(t.flow.at(6).first, CallFlow::kCall);
  EXPECT_EQ(t.flow.at(17).first, CallFlow::kReturn);
}

TEST(FrameRules, AnEarlyReturnLeavesTheRestOfTheFunctionItsFrame) {
  // push rbx; test ecx, ecx; je +3; pop rbx; ret; (here: rbx still pushed) xor eax, eax; pop rbx;
  // ret
  FrameTable t =
      RulesOf({{"f", {0x53, 0x85, 0xC9, 0x74, 0x02, 0x5B, 0xC3, 0x31, 0xC0, 0x5B, 0xC3}}}, true);
  EXPECT_TRUE(t.problems.empty());
  EXPECT_EQ(RuleAt(t, 6).cfa_offset, 8);   // the first ret
  EXPECT_EQ(RuleAt(t, 7).cfa_offset, 16);  // after it, by the branch
  EXPECT_EQ(RuleAt(t, 10).cfa_offset, 8);
}

TEST(FrameRules, AnIa32FramePointerCarriesTheFrameWhileTheStackPointerIsLost) {
  // push ebp; mov ebp, esp; and esp, -16; push 1; call g; leave; ret   -- g: ret 4
  std::vector<uint32_t> starts;
  std::vector<uint8_t> f = {0x55, 0x89, 0xE5, 0x83, 0xE4, 0xF0, 0x6A, 0x01,
                            0xE8, 0x00, 0x00, 0x00, 0x00, 0xC9, 0xC3};
  FrameTable t = RulesOf({{"f", f}, {"g", {0xC2, 0x04, 0x00}}}, false, &starts);
  EXPECT_TRUE(t.problems.empty());
  EXPECT_EQ(RuleAt(t, 1).cfa_offset, 8);
  FrameRow realigned = RuleAt(t, 6);
  EXPECT_EQ(realigned.cfa_register, FrameRegister::kBp);
  EXPECT_EQ(realigned.cfa_offset, 8);
  EXPECT_EQ(RuleAt(t, 14).cfa_register, FrameRegister::kSp);  // after leave
  EXPECT_EQ(RuleAt(t, 14).cfa_offset, 4);
}

TEST(FrameRules, AStdcallCalleePopsItsArguments) {
  // push 2; push 1; call g (ret 8); ret  -- without the pop the ret would be 8 bytes off
  std::vector<uint8_t> f = {0x6A, 0x02, 0x6A, 0x01, 0xE8, 0, 0, 0, 0, 0xC3};
  // g lies 16 bytes on: rel32 = 16 - 9
  f[5] = 16 - 9;
  FrameTable t = RulesOf({{"f", f}, {"g", {0xC2, 0x08, 0x00}}}, false);
  EXPECT_TRUE(t.problems.empty());
  EXPECT_EQ(RuleAt(t, 4).cfa_offset, 12);  // the call
  EXPECT_EQ(RuleAt(t, 9).cfa_offset, 4);   // the ret
}

TEST(FrameRules, ARegisterThatIsNoFramePointerLeavesTheRuleOnTheStackPointer) {
  // push rbp; sub rsp, 0x40; lea rbp, [rsp+0x20]; add rbp, 4; ... add rsp, 0x40; pop rbp; ret
  FrameTable t = RulesOf({{"f", {0x55, 0x48, 0x83, 0xEC, 0x40, 0x48, 0x8D, 0x6C, 0x24, 0x20,
                                 0x48, 0x83, 0xC5, 0x04, 0x48, 0x83, 0xC4, 0x40, 0x5D, 0xC3}}},
                         true);
  EXPECT_TRUE(t.problems.empty());
  FrameRow body = RuleAt(t, 14);
  EXPECT_EQ(body.cfa_register, FrameRegister::kSp);
  EXPECT_EQ(body.cfa_offset, 0x50);
}

TEST(FrameRules, AJumpTablesCasesGoWithTheFrameOfTheJump) {
  // push rbx; jmp [rip+0]; (case) pop rbx; ret
  FrameTable t = RulesOf({{"f", {0x53, 0xFF, 0x25, 0x00, 0x00, 0x00, 0x00, 0x5B, 0xC3}}}, true);
  EXPECT_TRUE(t.problems.empty());
  EXPECT_EQ(RuleAt(t, 7).cfa_offset, 16);
  EXPECT_EQ(RuleAt(t, 8).cfa_offset, 8);
}

TEST(DebugFrame, EncodesACieAndAFdePerFunctionAndThePlatformsPage) {
  FrameTable t = RulesOf({{"f", {0x53, 0x5B, 0xC3}}}, true);
  sim::cpu::DebugFrameInput input{true, {{&t, kBase}}, {{0x2000, 0x1000, 0x2020}}};
  std::string section = sim::cpu::DebugFrameSection(input);
  // The CIE: its length, the CIE id, version 1, no augmentation, code and data alignment, the
  // return address column 16, then CFA = rsp + 8 and the return address at CFA - 8.
  const std::string cie("\xFF\xFF\xFF\xFF\x01\x00\x01\x7F\x10\x0C\x07\x08\x90\x08", 14);
  EXPECT_EQ(section.substr(4, cie.size()), cie);
  uint32_t cie_length;
  std::memcpy(&cie_length, section.data(), 4);
  // The function's FDE: its CIE, its start and size.
  size_t fde = 4 + cie_length;
  uint64_t start, size;
  std::memcpy(&start, section.data() + fde + 8, 8);
  std::memcpy(&size, section.data() + fde + 16, 8);
  EXPECT_EQ(start, kBase);
  EXPECT_EQ(size, 3u);
  // Three FDEs for the page: the stubs before the sentinel, the sentinel (and the byte before,
  // where a caller's rule is looked up) with no return address, the stubs after it.
  EXPECT_NE(section.find(std::string("\x07\x10", 2)), std::string::npos);  // DW_CFA_undefined rip
  size_t entries = 0;
  for (size_t at = 0; at < section.size(); ++entries) {
    uint32_t length;
    std::memcpy(&length, section.data() + at, 4);
    at += 4 + length;
  }
  EXPECT_EQ(entries, 1u + 1u + 3u);
}

TEST(ShadowStack, FollowsCallsReturnsStubsAndThePlatformsNestedCalls) {
  sim::cpu::ShadowStack s;
  s.Before(0x100, 1, CallFlow::kCall, 5, false);  // call f
  s.Before(0x200, 1, CallFlow::kCall, 5, false);  // f: call the stub
  s.Before(0x900, 1, CallFlow::kNone, 1, true);   // the stub; its handler calls back
  EXPECT_EQ(s.ReturnAddresses(), (std::vector<uint64_t>{0x205, 0x105}));
  s.Before(0x300, 2, CallFlow::kCall, 5, false);  // the callback: call g
  s.Before(0x400, 2, CallFlow::kNone, 1, false);
  EXPECT_EQ(s.ReturnAddresses(), (std::vector<uint64_t>{0x305}));
  s.Before(0x401, 2, CallFlow::kReturn, 1, false);
  s.Before(0x305, 2, CallFlow::kReturn, 1, false);  // the callback returns to the platform
  s.Before(0x205, 1, CallFlow::kNone, 3, false);    // the stub returned into f
  EXPECT_EQ(s.ReturnAddresses(), (std::vector<uint64_t>{0x105}));
  s.Before(0x208, 1, CallFlow::kReturn, 1, false);
  s.Before(0x105, 1, CallFlow::kNone, 1, false);
  EXPECT_TRUE(s.ReturnAddresses().empty());
}

TEST(GdbPoints, SetRemoveAndWatch) {
  sim::cpu::GdbPoints p;
  EXPECT_EQ(p.Set("0,1000,1", true), "OK");
  EXPECT_TRUE(p.IsBreakpoint(0x1000));
  EXPECT_EQ(p.Set("0,1000,1", false), "OK");
  EXPECT_FALSE(p.IsBreakpoint(0x1000));
  EXPECT_EQ(p.Set("2,2000,4", true), "OK");
  EXPECT_EQ(p.Watched(0x2003, 2, true), "T05watch:2000;");
  EXPECT_EQ(p.Watched(0x2003, 2, false), std::nullopt);  // a read, a write watch
  EXPECT_EQ(p.Watched(0x2004, 1, true), std::nullopt);
  EXPECT_EQ(p.Set("3,3000,1", true), "OK");
  EXPECT_EQ(p.Watched(0x3000, 1, false), "T05rwatch:3000;");
  for (const char *bad : {"9,0,1", "2,0,0", "2,0,41", "2,ffffffffffffffff,2", "0,zz,1", "0"})
    EXPECT_EQ(p.Set(bad, true), "E01") << bad;
}

// The keeper in a process of its own (it ends as the process that goes on ends): the first
// process asks to go back; the replay the keeper forks gets the request, with gdb's points, and
// its exit status is the keeper's.
TEST(GdbReplay, TheKeeperForksAReplayWithTheRequestAndEndsAsItEnds) {
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  pid_t run = fork();
  if (run == 0) {
    close(fds[0]);
    const sim::cpu::ReplayRequest *request = sim::cpu::GdbReplay::Keep();
    if (!request) _exit(1);
    if (request->kind == sim::cpu::ReplayRequest::kNone) {
      sim::cpu::GdbPoints points;
      points.Set("0,4000,1", true);
      points.Set("2,5000,4", true);
      sim::cpu::ReplayRequest back;
      back.kind = sim::cpu::ReplayRequest::kGoTo;
      back.position = 1234;
      back.TakePoints(points);
      sim::cpu::GdbReplay::Ask(back);
    }
    std::string seen = std::to_string(request->position) + " " +
                       std::to_string(request->Breakpoints().count(0x4000)) + " " +
                       std::to_string(request->Watches().size());
    if (write(fds[1], seen.data(), seen.size()) != static_cast<ssize_t>(seen.size())) _exit(1);
    _exit(42);
  }
  close(fds[1]);
  int status = 0;
  ASSERT_EQ(waitpid(run, &status, 0), run);
  char text[64] = {};
  ASSERT_GT(read(fds[0], text, sizeof text - 1), 0);
  close(fds[0]);
  EXPECT_TRUE(WIFEXITED(status));
  EXPECT_EQ(WEXITSTATUS(status), 42);
  EXPECT_STREQ(text, "1234 1 1");
}

TEST(GdbMonitor, AnswersItsCommandsAndListsThemForAnyOther) {
  sim::cpu::GdbMonitorView view;
  view.phase = [] { return std::string("dxe: ready to boot\n"); };
  view.icount = 42;
  uint64_t asked = 0;
  view.stop_at = [&](uint64_t p) {
    asked = p;
    return std::string("ok\n");
  };
  EXPECT_EQ(sim::cpu::GdbMonitor("phase", view), "dxe: ready to boot\n");
  EXPECT_NE(sim::cpu::GdbMonitor("icount", view).find("42 instructions"), std::string::npos);
  EXPECT_EQ(sim::cpu::GdbMonitor(" stop-at  1234 ", view), "ok\n");
  EXPECT_EQ(asked, 1234u);
  EXPECT_NE(sim::cpu::GdbMonitor("stop-at x", view).find("POSITION"), std::string::npos);
  std::string help = sim::cpu::GdbMonitor("help", view);
  for (const char *command : {"phase", "tokens", "icount", "boot", "calls", "stop-at"})
    EXPECT_NE(help.find(command), std::string::npos) << command;
  std::string unknown = sim::cpu::GdbMonitor("reboot", view);
  EXPECT_NE(unknown.find("no monitor command \"reboot\""), std::string::npos);
  EXPECT_NE(unknown.find("icount"), std::string::npos);
  EXPECT_NE(sim::cpu::GdbMonitor("tokens", view).find("nothing"), std::string::npos);
}

}  // namespace
