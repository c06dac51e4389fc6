// A gdb remote stub for one firmware module on its emulated processor: `boardsim --images DIR
// --gdb PORT` listens on 127.0.0.1 only, stops before the first instruction of the module's
// entry and waits there for gdb. gdb then holds the processor: registers, memory, breakpoints,
// single steps, watchpoints on memory, continue, detach (the boot runs on to its end) and kill.
//
// The stub runs inside the emulator's hooks: a code hook over every address of the module's
// processor stops where gdb asked (a breakpoint, the next instruction of a step, the instruction
// after a watched access) and serves gdb's packets until gdb resumes. Nothing else moves while
// it waits, so virtual time stands still, and a boot run under gdb gives the report it gives
// without it. A stop is also possible at the return sentinel, where a call the platform made into
// the module returns: gdb's `finish` out of an entry or a callback ends there.
//
// The stub outlives the boots of a run: every boot attaches its new processor, and breakpoints
// and watchpoints carry over. At the end of the run gdb hears that the program exited, with
// boardsim's exit status.
#pragma once

#include <unicorn/unicorn.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "sim/io/gdb_packet.h"

namespace sim::cpu {

class Emulator;

// What is debugged and where gdb finds its symbols.
struct GdbTarget {
  bool pei = true;           // BoardDetectPei on IA-32; false: BoardPolicyDxe on x86-64
  std::string module_name;   // "BoardDetectPei" or "BoardPolicyDxe"
  std::string symbols_path;  // the debug twin gdb loads (absolute)
  std::string script_path;   // where the gdb command file goes; "" for none
};

// What went wrong in the stub's set-up (a port in use, a script that cannot be written).
struct GdbStubError : std::runtime_error {
  using std::runtime_error::runtime_error;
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
  // A boot's processor for the module, with its entry and where the image's sections were
  // loaded: hooked before any other code hook, so that a stop comes before the instruction's own
  // hook does it.
  void Attach(Emulator &emulator, uint64_t entry, std::vector<Section> sections);
  // The boot is over and its processor about to close.
  void Release(Emulator &emulator);
  // The run is over: a connected gdb hears that the program exited with this status.
  void Finish(int exit_status);
  // Whether gdb asked to kill the boot; the run then ends without a report.
  bool Killed() const { return killed_; }

 private:
  struct Watch {
    uint64_t address;
    uint64_t length;
    int kind;  // 2 write, 3 read, 4 access (gdb's Z packet types)
  };
  enum class Resume { kNone, kContinue, kStep, kDetach, kKill };

  static void OnCode(uc_engine *uc, uint64_t address, uint32_t size, void *user);
  static void OnMemory(uc_engine *uc, uc_mem_type type, uint64_t address, int size, int64_t value,
                       void *user);
  void Returned(Emulator &emulator);
  void MaybeStop(uint64_t address);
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
  std::string SetPoint(std::string_view args, bool insert);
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
  Emulator *emulator_ = nullptr;
  std::vector<uc_hook> hooks_;
  uint64_t entry_ = 0;
  std::vector<Section> sections_;
  std::set<uint64_t> breakpoints_;
  std::vector<Watch> watches_;
  bool stepping_ = false;
  std::optional<std::string> watch_hit_;  // the stop reply of a watched access, at the next stop
  std::string last_stop_ = "S05";
  uint64_t instructions_since_poll_ = 0;
  GdbPacketReader reader_;
};

}  // namespace sim::cpu
