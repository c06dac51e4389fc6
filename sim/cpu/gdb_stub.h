// A gdb remote stub for one firmware module on its emulated processor: `boardsim --images DIR
// --gdb PORT` listens on 127.0.0.1 only, stops before the first instruction of the module's
// entry and waits there for gdb. gdb then holds the processor: registers, memory (code written
// takes effect at the next instruction, the one the processor stands at included), breakpoints
// and watchpoints (gdb_points.h), single steps, continue, detach (the boot runs on to its end),
// kill, `monitor` commands (gdb_monitor.h), and reverse execution: reverse-stepi and
// reverse-continue, and gdb's reverse-step, -next and -finish built on them (gdb_replay.h).
//
// The stub runs inside the emulator's hooks: a code hook over every address of the module's
// processor counts the instructions (the position reverse execution goes back by), keeps the
// shadow call stack (shadow_stack.h), and stops where gdb asked (a breakpoint, the next
// instruction of a step, the instruction after a watched access) to serve gdb's packets until
// gdb resumes. Nothing else moves while it waits, so virtual time stands still, and a boot run
// under gdb gives the report it gives without it. A stop is also possible at the return
// sentinel, where a call the platform made into the module returns: gdb's `finish` out of an
// entry or a callback ends there.
//
// gdb unwinds with the frame rules of the code (frame_rules.h), which the stub writes beside its
// command file as an ELF file of DWARF call frame information (debug_frame.h); the command file
// loads it with the module's debug twin.
//
// The stub outlives the boots of a run: every boot attaches its new processor, and breakpoints
// and watchpoints carry over. At the end of the run gdb hears that the program exited, with
// boardsim's exit status.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/cpu/frame_rules.h"
#include "sim/cpu/gdb_points.h"
#include "sim/cpu/gdb_replay.h"
#include "sim/cpu/shadow_stack.h"
#include "sim/io/gdb_packet.h"

namespace sim::cpu {

class Emulator;

// A module gdb debugs, and where gdb finds its symbols.
struct GdbModule {
  std::string name;          // "BoardDetectPei" or "BoardPolicyDxe"
  bool is64 = false;         // BoardPolicyDxe runs on x86-64, BoardDetectPei on IA-32
  std::string symbols_path;  // the debug twin gdb loads (absolute)
};

// What is debugged: one module, or both (PEI runs first, then DXE, in every boot).
struct GdbTarget {
  std::vector<GdbModule> modules;
  std::string script_path;  // where the gdb command file goes; "" for none (one module only)
  bool Debugs(bool is64) const;
  const GdbModule *Module(bool is64) const;
  std::string Names() const;  // "BoardDetectPei and BoardPolicyDxe"
};

// What went wrong in the stub's set-up (a port in use, a script that cannot be written).
struct GdbStubError : std::runtime_error {
  using std::runtime_error::runtime_error;
};

// What the board tells the stub about the boot a processor runs in, for the monitor commands.
struct GdbBoardView {
  std::function<std::string()> phase;
  std::function<std::string()> tokens;
  std::function<std::string()> boot;
  // The function that holds an address: its name ("FillFromVpd") and start; nullopt outside the
  // images' functions.
  std::function<std::optional<std::pair<std::string, uint64_t>>(uint64_t address)> function_at;
};

class GdbStub {
 public:
  // Listens on 127.0.0.1:port; port 0 takes any free port (Port() tells which). Throws
  // GdbStubError.
  GdbStub(uint16_t port, GdbTarget target);
  ~GdbStub();
  GdbStub(const GdbStub &) = delete;
  GdbStub &operator=(const GdbStub &) = delete;

  uint16_t Port() const { return port_; }
  const GdbTarget &Target() const { return target_; }

  // Where a section of the image was loaded: the twin's section of the same name goes there.
  struct Section {
    std::string name;
    uint64_t address;
  };
  // A boot's processor for the module: its entry, where the image and its sections were loaded,
  // its functions (for the frame rules, worked out once per load address) and the board's view.
  struct Attachment {
    uint64_t entry = 0;
    uint64_t base = 0;
    std::vector<Section> sections;
    std::vector<CodeRange> functions;  // at their run addresses
    GdbBoardView board;
  };
  // Hooked before any other code hook, so that a stop comes before the instruction's own hook
  // does it.
  void Attach(Emulator &emulator, Attachment attachment);
  // The boot is over and its processor about to close.
  void Release(Emulator &emulator);
  // The run is over: a connected gdb hears that the program exited with this status.
  void Finish(int exit_status);
  // Whether gdb asked to kill the boot; the run then ends without a report.
  bool Killed() const { return killed_; }

 private:
  enum class Resume { kNone, kContinue, kStep, kDetach, kKill };
  // A processor the stub holds: one per module, each with its hooks, frame rules and calls.
  struct Held {
    GdbStub *stub = nullptr;
    Emulator *emulator = nullptr;
    const GdbModule *module = nullptr;
    Attachment attachment;
    const FrameTable *frames = nullptr;
    std::vector<uc_hook> hooks;
    ShadowStack shadow;
  };

  static void OnCode(uc_engine *uc, uint64_t address, uint32_t size, void *user);
  static void OnMemory(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                       void *user);
  void Returned(Emulator &emulator);
  void Visit(uint64_t address);
  void Select(Held &held);
  void FirstStop(uint64_t address, uint64_t here);
  void SwitchModule(uint64_t address, uint64_t here);
  void StartHistory(uint64_t address, uint64_t here, const std::string &reply, bool announce);
  std::string FramesPath(const GdbModule &module) const;
  std::string TargetDescription(std::string_view range);
  void BeginReplay(const ReplayRequest &request);
  void Replaying(uint64_t address, uint64_t here);
  // Holds the processor at pc until gdb resumes it; the stop reply goes to gdb first unless gdb
  // has not asked yet (the first stop, as gdb connects).
  void Stop(uint64_t pc, std::string reply, bool announce = true);
  void WaitForGdb(uint64_t pc);
  void WriteScript(uint64_t pc);
  Resume Serve(uint64_t pc);
  std::string Answer(const std::string &packet, uint64_t pc, Resume *resume);
  std::string ReadRegisters(uint64_t pc);
  std::string WriteRegisters(std::string_view hex);
  std::string ReadRegister(std::string_view args, uint64_t pc);
  std::string WriteRegister(std::string_view args);
  std::string ReadMemory(std::string_view args);
  std::string WriteMemory(std::string_view args);
  std::string Monitor(std::string_view hex_command, uint64_t pc);
  std::string CallsText(uint64_t pc);
  std::string Reverse(bool step);
  void TakeWrittenCode(uint64_t pc);
  const FrameTable &FramesAt(const Held &held);
  bool InterruptPending();
  void Send(const std::string &payload);
  bool ReadMore();
  void Disconnect();

  GdbTarget target_;
  int listener_ = -1;
  int connection_ = -1;
  uint16_t port_ = 0;
  bool waited_ = false;  // gdb came (or the wait was given up) at the first stop
  bool detached_ = false;
  bool killed_ = false;
  Held held_[2];         // the IA-32 processor, the x86-64 one
  Held *now_ = nullptr;  // the one whose hook runs
  // Its processor, or nullptr once its boot is over.
  Emulator *Processor() const { return now_ ? now_->emulator : nullptr; }
  Held *gdb_held_ = nullptr;                                // the one gdb's architecture is set for
  std::map<uint64_t, std::unique_ptr<FrameTable>> frames_;  // by load address
  GdbPoints points_;
  bool stepping_ = false;
  std::optional<std::string> watch_hit_;  // the stop reply of a watched access, at the next stop
  std::string last_stop_ = "S05";
  uint64_t instructions_since_poll_ = 0;
  GdbPacketReader reader_;

  // Positions: instructions visited since power-on; `current_` is the one running.
  uint64_t position_ = 0;
  uint64_t current_ = 0;
  uint64_t stop_position_ = 0;     // where the processor stands at a stop
  uint64_t stop_at_ = UINT64_MAX;  // monitor stop-at
  bool at_sentinel_ = false;       // the code hook's last visit was the sentinel
  // Code gdb wrote while stopped: its translated code is dropped, and the processor fetches the
  // instruction it stands at again, which the code hook then sees a second time.
  std::vector<std::pair<uint64_t, uint64_t>> written_code_;
  std::optional<uint64_t> refetch_at_;

  // Reverse execution: how far back the history goes, and the replay this process runs.
  bool history_ = false;
  uint64_t history_start_ = 0;
  bool replaying_ = false;
  ReplayRequest request_;
  bool found_ = false;
  uint64_t found_at_ = 0;
  std::string found_reply_;
};

}  // namespace sim::cpu
