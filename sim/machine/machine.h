// The machine of the virtual board: the port bus, the physical address space (device regions,
// everything else is RAM), the processor's registers, the virtual clock and the firmware memory.
// Devices claim port ranges and memory regions and see accesses as offsets from their own base.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/faults.h"
#include "sim/machine/low_memory.h"
#include "sim/machine/trace.h"

namespace sim {

class ModuleRunner;

class PortDevice {
 public:
  virtual ~PortDevice() = default;
  // Offset from the claimed base; bytes is 1, 2 or 4.
  virtual uint32_t PortRead(uint16_t offset, unsigned bytes) = 0;
  virtual void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) = 0;
};

class MmioDevice {
 public:
  virtual ~MmioDevice() = default;
  virtual uint64_t MmioRead(uint64_t offset, unsigned bytes) = 0;
  virtual void MmioWrite(uint64_t offset, unsigned bytes, uint64_t value) = 0;
};

// The processor state the firmware touches.
struct CpuState {
  std::map<uint32_t, uint64_t> msrs;
  uint64_t cr4 = 0;
  uint64_t dr2 = 0;
  uint64_t dr3 = 0;
  uint64_t dr7 = 0x400;  // bit 10 always reads as one
  uint64_t idt_base = 0;
  uint16_t idt_limit = 0;
  // Answers a CPUID leaf with the SI register; nullopt leaves SI as it was (real hardware).
  std::function<std::optional<uint16_t>(uint32_t eax, uint32_t ebx, uint16_t si)> cpuid_si_hook;
};

// AMD P-state registers: the current P-state number and the eight definitions.
inline constexpr uint32_t kMsrPStateStatus = 0xC0010063;
inline constexpr uint32_t kMsrPStateDef0 = 0xC0010064;

class Machine {
 public:
  Machine();
  ~Machine();
  Machine(const Machine &) = delete;
  Machine &operator=(const Machine &) = delete;

  // The machine the hardware-access layer talks to. One machine is active at a time.
  static Machine &Current() {
    if (!current_) [[unlikely]]
      NoMachineActive();
    return *current_;
  }
  static Machine *CurrentOrNull();
  void MakeCurrent();
  class Activation {
   public:
    explicit Activation(Machine &m);
    ~Activation();

   private:
    Machine *previous_;
  };

  void ClaimPorts(uint16_t base, uint32_t count, PortDevice *device, std::string name);
  void ClaimMmio(uint64_t base, uint64_t size, MmioDevice *device, std::string name);

  uint32_t IoRead(uint16_t port, unsigned bytes);
  void IoWrite(uint16_t port, unsigned bytes, uint32_t value);
  // Device regions see the access; anything unclaimed is RAM at that host address, and an
  // address with no memory behind it reads all ones and drops writes.
  uint64_t MemRead(uint64_t address, unsigned bytes);
  void MemWrite(uint64_t address, unsigned bytes, uint64_t value);

  uint64_t ReadMsr(uint32_t index);
  void WriteMsr(uint32_t index, uint64_t value);
  // Sets a register as the board comes out of reset: no cost, no trace. P-state registers set
  // straight through Cpu().msrs would not move the TSC's clock; this does.
  void PresetMsr(uint32_t index, uint64_t value);
  // Two reads of a real counter never give the same value, whatever the P-state says; a P-state
  // whose clock works out at 0 Hz (FID 0) must not stop the counter and hang a wait on it.
  // Inline with Pause: a busy wait does both tens of thousands of times a boot.
  uint64_t ReadTsc() {
    Step();
    AdvanceNs(kTscCostNs);
    last_tsc_ = std::max(ReadTscNoCost(), last_tsc_ + 1);
    TraceAccess(TraceCategory::kTsc, TraceOp::kTscRead, 8, 0, last_tsc_, nullptr);
    return last_tsc_;
  }
  // A spin loop's PAUSE advances the clock by a step that grows with the length of the run, so a
  // one-second busy wait costs thousands of iterations instead of millions, while the overshoot
  // past any deadline stays below a thousandth of the wait.
  void Pause() {
    Step();
    ++pause_run_;
    uint64_t step = pause_run_ * kPauseStepNs;
    AdvanceNs(step < kPauseMaxStepNs ? step : kPauseMaxStepNs);
  }
  // A busy wait: reads the counter, and PAUSEs after every read that is not past `target`, until
  // one is. Clock, steps and counter end exactly where that loop of ReadTsc and Pause leaves
  // them; where only the clock moves, the reads and PAUSEs are worked out at once instead of one
  // by one, unless a trace keeps every read. Returns the read that passed.
  uint64_t SpinUntilTscPast(uint64_t target);
  uint16_t CpuidReadSi(uint32_t eax, uint32_t ebx, uint16_t si);
  void TrapOut32(uint32_t eax, uint32_t ebx, uint32_t edx);
  // Called with the registers of every trap output, before the port write itself.
  std::function<void(uint32_t eax, uint32_t ebx, uint32_t edx)> trap_listener;
  // Runs the platform's calls into firmware modules when the real images run instead of the
  // host build (module_calls.h); nullptr for the host build.
  ModuleRunner *module_runner = nullptr;

  // Core clock of the current P-state: 200 MHz x FID / DID (DID 0 read as 1).
  uint64_t CoreHz();
  void SetPState(unsigned n, uint8_t fid, uint8_t did);
  // An invariant TSC at a fixed rate instead of the P-state clock (0: follow the P-state clock),
  // for P-state definitions that give no clock at all (FID 0).
  void SetTscHz(uint64_t hz);

  uint64_t NowNs() const { return now_ns_; }
  void AdvanceNs(uint64_t ns) { now_ns_ += ns; }
  void Stall(uint64_t microseconds) { AdvanceNs(microseconds * 1000); }

  // Bounds of one boot, so that firmware that never finishes ends as a hang instead of running
  // on: virtual time, steps (hardware accesses, PAUSEs, counter reads and service calls),
  // instructions (counted only where an emulated processor runs the firmware), and a wall-clock
  // deadline for the whole run the boot belongs to. 0 = no bound. A boot past a bound is ended at
  // its next step (the emulator checks instructions and the deadline itself).
  struct Budget {
    uint64_t max_ns = 0;
    uint64_t max_steps = 0;
    uint64_t max_instructions = 0;
    std::chrono::steady_clock::time_point deadline{};  // epoch: none
    unsigned wall_seconds = 0;                         // what the deadline was set from, for text
  };
  void SetBudget(const Budget &budget) {
    budget_ = budget;
    ns_limit_ = budget.max_ns ? budget.max_ns : UINT64_MAX;
    step_limit_ = budget.max_steps ? budget.max_steps : UINT64_MAX;
    instruction_limit_ = budget.max_instructions ? budget.max_instructions : UINT64_MAX;
    ScheduleBudgetCheck();
  }
  // One step of firmware work; ends the running firmware as a hang once over budget. Inline:
  // busy waits take tens of thousands of steps a boot.
  void Step() {
    if (++steps_ > check_at_step_ || now_ns_ > ns_limit_) [[unlikely]]
      EndOverBudget();
  }
  // Instructions an emulated processor ran; true once past the budget.
  bool CountInstructions(uint64_t n) {
    instructions_ += n;
    return instructions_ > instruction_limit_;
  }
  uint64_t Instructions() const { return instructions_; }
  bool PastDeadline() const;
  // "still running after ..." for whichever bound the boot is past.
  std::string OverBudgetText() const;
  uint64_t Steps() const { return steps_; }

  // The faults of the boot this machine belongs to; models consult them at every call.
  Faults &GetFaults() { return *faults_; }
  void UseFaults(Faults &faults) { faults_ = &faults; }

  CpuState &Cpu() { return cpu_; }
  Trace &GetTrace() { return trace_; }
  LowMemory &Memory() { return memory_; }
  const LowMemory &Memory() const { return memory_; }

  // Whether the models put what they do into words: the notes and texts a report or a trace
  // shows. A run that builds neither (a sweep) leaves them out; the typed records stay.
  bool describes = true;

  // Counts of hardware accesses, for tests and the report.
  uint64_t io_accesses = 0;
  uint64_t mmio_accesses = 0;

  // While recording, every access to a device region is kept, a run of the same access (a poll)
  // folded into one, so that a report can tell what the firmware did in one call.
  struct MmioAccess {
    uint64_t address;
    uint64_t value;
    uint64_t repeats;
    uint8_t bytes;
    bool write;
  };
  void RecordMmio(bool on);
  const std::vector<MmioAccess> &RecordedMmio() const { return mmio_record_; }

 private:
  struct PortClaim {
    uint32_t count;
    PortDevice *device;
    std::string name;
  };
  struct MmioClaim {
    uint64_t size;
    MmioDevice *device;
    std::string name;
  };
  const std::pair<const uint16_t, PortClaim> *FindPort(uint16_t port) const;
  // The claim found last answers first, without a look into the map: firmware polls one
  // register thousands of times.
  const std::pair<const uint64_t, MmioClaim> *FindMmio(uint64_t address) const {
    if (address - last_mmio_.begin < last_mmio_.end - last_mmio_.begin) return last_mmio_.claim;
    return FindMmioInMap(address);
  }
  const std::pair<const uint64_t, MmioClaim> *FindMmioInMap(uint64_t address) const;
  void Touch(uint64_t cost_ns);
  static constexpr uint64_t kTscCostNs = 20;
  static constexpr uint64_t kPauseStepNs = 10;
  static constexpr uint64_t kPauseMaxStepNs = 1000000;
  static constexpr uint64_t kNsPerSecond = 1000000000u;
  static unsigned __int128 TicksIn(unsigned __int128 ns, uint64_t rate_hz);

  [[noreturn]] static void NoMachineActive();
  void EndOverBudget();
  void TraceAccess(TraceCategory category, TraceOp op, unsigned bytes, uint64_t address,
                   uint64_t value, const std::string *device) {
    if (trace_.Offer(category)) [[unlikely]]
      trace_.Access(now_ns_, category, op, bytes, address, value, device);
  }
  void FoldTsc();
  uint64_t TscRateHz();
  // Ticks since the last fold, rounded down. The product fits 64 bits for any stretch shorter
  // than a few seconds; only a longer one takes the 128-bit division.
  uint64_t ReadTscNoCost() const {
    uint64_t elapsed = now_ns_ - ns_at_fold_;
    uint64_t product;
    if (__builtin_mul_overflow(elapsed, tsc_rate_hz_, &product)) [[unlikely]]
      return tsc_at_fold_ + TicksSinceFoldWide(elapsed);
    return tsc_at_fold_ + product / kNsPerSecond;
  }
  uint64_t TicksSinceFoldWide(uint64_t elapsed_ns) const;
  // For SpinUntilTscPast: the clock as the read `read` of a busy wait that starts now begins,
  // the counter that read gives, and the number of reads that passes `target` (0: the wait
  // cannot be worked out at once).
  unsigned __int128 SpinNsBeforeRead(uint64_t read) const;
  unsigned __int128 SpinTscOfRead(uint64_t read) const;
  uint64_t SpinReadsToPass(uint64_t target) const;
  // Where the read that passes target should lie, worked out from the clock and the growth of
  // the PAUSEs in floating point, and the read itself looked for within a few reads of that
  // (0: not there, as when the counter's own step outruns the clock).
  uint64_t SpinReadsGuess(uint64_t target) const;
  uint64_t SpinReadNear(uint64_t target, uint64_t guess) const;

  static inline Machine *current_ = nullptr;
  void Record(uint64_t address, unsigned bytes, uint64_t value, bool write);

  std::map<uint16_t, PortClaim> ports_;
  std::map<uint64_t, MmioClaim> mmio_;
  // The claim FindMmio found last, and the addresses it answers for (none while begin == end).
  struct LastMmio {
    const std::pair<const uint64_t, MmioClaim> *claim = nullptr;
    uint64_t begin = 0, end = 0;
  };
  mutable LastMmio last_mmio_;
  CpuState cpu_;
  Trace trace_;
  LowMemory memory_;
  uint64_t now_ns_ = 0;
  // The TSC runs at the current core clock; it is folded whenever that clock changes.
  uint64_t tsc_at_fold_ = 0;
  uint64_t ns_at_fold_ = 0;
  uint64_t last_tsc_ = 0;
  uint64_t pause_run_ = 0;
  uint64_t tsc_hz_ = 0;
  uint64_t steps_ = 0;
  Faults own_faults_;
  Faults *faults_ = &own_faults_;
  bool recording_mmio_ = false;
  std::vector<MmioAccess> mmio_record_;
  uint64_t tsc_rate_hz_ = 0;  // what the TSC runs at since the last fold
  Budget budget_;
  uint64_t ns_limit_ = UINT64_MAX;  // budget_ with 0 read as no bound
  uint64_t step_limit_ = UINT64_MAX;
  uint64_t instruction_limit_ = UINT64_MAX;
  uint64_t instructions_ = 0;
  // Step() looks at the wall clock only every so many steps: reading it costs more than a step.
  static constexpr uint64_t kStepsPerDeadlineCheck = 1 << 16;
  uint64_t check_at_step_ = UINT64_MAX;
  void ScheduleBudgetCheck();
};

}  // namespace sim
