#include "sim/machine/machine.h"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "sim/machine/firmware_context.h"
#include "sim/machine/firmware_memory.h"

namespace sim {

namespace {
// What an access costs on the virtual clock. Legacy port I/O is slow on real boards; these are
// round figures of the same order.
constexpr uint64_t kIoCostNs = 1000;
constexpr uint64_t kMmioCostNs = 200;
constexpr uint64_t kMsrCostNs = 100;

uint64_t Mask(unsigned bytes) {
  return bytes >= 8 ? ~0ull : ((1ull << (bytes * 8)) - 1);
}

// Plain memory behind an address no device claims: the virtual board's only RAM is firmware
// memory. The address is the firmware's own value, so any other address (a BAR without a
// device, a pointer the firmware got wrong) has no memory behind it: it reads as an empty bus
// and takes no write, and nothing of the host is reached through it.
bool ReadPlain(const Machine &machine, uint64_t address, unsigned bytes, uint64_t *value) {
  if (!FirmwareHolds(machine, address, bytes)) return false;
  std::memcpy(value, reinterpret_cast<const void *>(address), bytes);
  return true;
}

bool WritePlain(const Machine &machine, uint64_t address, unsigned bytes, uint64_t value) {
  if (!FirmwareHolds(machine, address, bytes, FirmwareAccess::kWrite)) return false;
  std::memcpy(reinterpret_cast<void *>(address), &value, bytes);
  return true;
}
}  // namespace

Machine::Machine() {
  // P-state 0 at 2 GHz (FID 80, DID 8) until a board says otherwise.
  cpu_.msrs[kMsrPStateStatus] = 0;
  cpu_.msrs[kMsrPStateDef0] = (8u << 8) | 80u;
  tsc_rate_hz_ = TscRateHz();
}

Machine::~Machine() {
  if (current_ == this) current_ = nullptr;
}

void Machine::NoMachineActive() {
  throw std::logic_error("no virtual machine is active");
}
Machine *Machine::CurrentOrNull() {
  return current_;
}
void Machine::MakeCurrent() {
  current_ = this;
}

Machine::Activation::Activation(Machine &m) : previous_(current_) {
  current_ = &m;
}
Machine::Activation::~Activation() {
  current_ = previous_;
}

void Machine::ClaimPorts(uint16_t base, uint32_t count, PortDevice *device, std::string name) {
  ports_[base] = PortClaim{count, device, std::move(name)};
}

void Machine::ClaimMmio(uint64_t base, uint64_t size, MmioDevice *device, std::string name) {
  mmio_[base] = MmioClaim{size, device, std::move(name)};
  last_mmio_ = {};
}

const std::pair<const uint16_t, Machine::PortClaim> *Machine::FindPort(uint16_t port) const {
  auto it = ports_.upper_bound(port);
  if (it == ports_.begin()) return nullptr;
  --it;
  if (static_cast<uint32_t>(port - it->first) < it->second.count) return &*it;
  return nullptr;
}

// The claim with the highest base at or below the address, when it holds the address. A poll
// reads one register over and over: the claim found last answers first, for the addresses it
// holds below the next claim's base.
const std::pair<const uint64_t, Machine::MmioClaim> *Machine::FindMmioInMap(
    uint64_t address) const {
  auto it = mmio_.upper_bound(address);
  uint64_t next_base = it == mmio_.end() ? UINT64_MAX : it->first;
  if (it == mmio_.begin()) return nullptr;
  --it;
  if (address - it->first >= it->second.size) return nullptr;
  last_mmio_ = {&*it, it->first, it->first + std::min(it->second.size, next_base - it->first)};
  return &*it;
}

void Machine::Touch(uint64_t cost_ns) {
  Step();
  pause_run_ = 0;
  AdvanceNs(cost_ns);
}

void Machine::ScheduleBudgetCheck() {
  bool timed = budget_.deadline != std::chrono::steady_clock::time_point{};
  check_at_step_ = timed && step_limit_ - steps_ > kStepsPerDeadlineCheck
                       ? steps_ + kStepsPerDeadlineCheck
                       : step_limit_;
}

bool Machine::PastDeadline() const {
  return budget_.deadline != std::chrono::steady_clock::time_point{} &&
         std::chrono::steady_clock::now() > budget_.deadline;
}

std::string Machine::OverBudgetText() const {
  if (now_ns_ > ns_limit_)
    return fmt::format("still running after {} ms of virtual time", budget_.max_ns / 1000000);
  if (steps_ > step_limit_) return fmt::format("still running after {} steps", budget_.max_steps);
  if (instructions_ > instruction_limit_)
    return fmt::format("still running after {} instructions", budget_.max_instructions);
  return fmt::format("still running after {} s of wall-clock time", budget_.wall_seconds);
}

void Machine::EndOverBudget() {
  if (now_ns_ <= ns_limit_ && steps_ <= step_limit_ && !PastDeadline()) {
    ScheduleBudgetCheck();  // only the wall clock was due, and the run is within it
    return;
  }
  FirmwareContext *running = FirmwareContext::Active();
  if (!running) return;
  // Called where the firmware reaches the machine, before the machine holds anything of its own,
  // so the abandoned frames keep nothing alive.
  running->End({BootEnd::kHang, OverBudgetText()});
}

uint32_t Machine::IoRead(uint16_t port, unsigned bytes) {
  Touch(kIoCostNs);
  ++io_accesses;
  uint32_t value = static_cast<uint32_t>(Mask(bytes));  // nothing answers: all ones
  auto claim = FindPort(port);
  if (claim) value = claim->second.device->PortRead(port - claim->first, bytes) & Mask(bytes);
  TraceAccess(TraceCategory::kIo, TraceOp::kIoRead, bytes, port, value,
              claim ? &claim->second.name : nullptr);
  return value;
}

void Machine::IoWrite(uint16_t port, unsigned bytes, uint32_t value) {
  Touch(kIoCostNs);
  ++io_accesses;
  value &= Mask(bytes);
  auto claim = FindPort(port);
  TraceAccess(TraceCategory::kIo, TraceOp::kIoWrite, bytes, port, value,
              claim ? &claim->second.name : nullptr);
  if (claim) claim->second.device->PortWrite(port - claim->first, bytes, value);
}

uint64_t Machine::MemRead(uint64_t address, unsigned bytes) {
  if (auto claim = FindMmio(address)) {
    Touch(kMmioCostNs);
    ++mmio_accesses;
    uint64_t v = claim->second.device->MmioRead(address - claim->first, bytes) & Mask(bytes);
    if (recording_mmio_) Record(address, bytes, v, false);
    TraceAccess(TraceCategory::kMmio, TraceOp::kMmioRead, bytes, address, v, &claim->second.name);
    return v;
  }
  uint64_t v = 0;
  if (!ReadPlain(*this, address, bytes, &v)) {
    Touch(kMmioCostNs);
    TraceAccess(TraceCategory::kMmio, TraceOp::kMmioRead, bytes, address, Mask(bytes), nullptr);
    return Mask(bytes);
  }
  return v;
}

void Machine::MemWrite(uint64_t address, unsigned bytes, uint64_t value) {
  value &= Mask(bytes);
  if (auto claim = FindMmio(address)) {
    Touch(kMmioCostNs);
    ++mmio_accesses;
    TraceAccess(TraceCategory::kMmio, TraceOp::kMmioWrite, bytes, address, value,
                &claim->second.name);
    if (recording_mmio_) Record(address, bytes, value, true);
    claim->second.device->MmioWrite(address - claim->first, bytes, value);
    return;
  }
  if (!WritePlain(*this, address, bytes, value)) {
    Touch(kMmioCostNs);
    TraceAccess(TraceCategory::kMmio, TraceOp::kMmioWrite, bytes, address, value, nullptr);
  }
}

void Machine::RecordMmio(bool on) {
  if (on) mmio_record_.clear();
  recording_mmio_ = on;
}

void Machine::Record(uint64_t address, unsigned bytes, uint64_t value, bool write) {
  if (!mmio_record_.empty()) {
    MmioAccess &last = mmio_record_.back();
    if (last.address == address && last.value == value && last.bytes == bytes &&
        last.write == write) {
      ++last.repeats;
      return;
    }
  }
  mmio_record_.push_back({address, value, 1, static_cast<uint8_t>(bytes), write});
}

uint64_t Machine::ReadMsr(uint32_t index) {
  Touch(kMsrCostNs);
  auto it = cpu_.msrs.find(index);
  uint64_t value = it == cpu_.msrs.end() ? 0 : it->second;
  TraceAccess(TraceCategory::kMsr, TraceOp::kMsrRead, 8, index, value, nullptr);
  return value;
}

void Machine::WriteMsr(uint32_t index, uint64_t value) {
  Touch(kMsrCostNs);
  bool clock_changes =
      index == kMsrPStateStatus || (index >= kMsrPStateDef0 && index < kMsrPStateDef0 + 8);
  if (clock_changes) FoldTsc();
  cpu_.msrs[index] = value;
  if (clock_changes) tsc_rate_hz_ = TscRateHz();
  TraceAccess(TraceCategory::kMsr, TraceOp::kMsrWrite, 8, index, value, nullptr);
}

uint64_t Machine::CoreHz() {
  uint64_t n = cpu_.msrs[kMsrPStateStatus] & 7;
  uint64_t def = cpu_.msrs[kMsrPStateDef0 + static_cast<uint32_t>(n)];
  uint64_t fid = def & 0xFF;
  uint64_t did = (def >> 8) & 0x3F;
  if (did == 0) did = 1;
  return 200000000ull * fid / did;
}

void Machine::SetPState(unsigned n, uint8_t fid, uint8_t did) {
  FoldTsc();
  cpu_.msrs[kMsrPStateStatus] = n & 7;
  cpu_.msrs[kMsrPStateDef0 + (n & 7)] = (static_cast<uint64_t>(did & 0x3F) << 8) | fid;
  tsc_rate_hz_ = TscRateHz();
}

void Machine::SetTscHz(uint64_t hz) {
  FoldTsc();
  tsc_hz_ = hz;
  tsc_rate_hz_ = TscRateHz();
}

void Machine::PresetMsr(uint32_t index, uint64_t value) {
  FoldTsc();
  cpu_.msrs[index] = value;
  tsc_rate_hz_ = TscRateHz();
}

uint64_t Machine::TscRateHz() {
  return tsc_hz_ ? tsc_hz_ : CoreHz();
}

void Machine::FoldTsc() {
  tsc_at_fold_ = std::max(ReadTscNoCost(), last_tsc_);
  ns_at_fold_ = now_ns_;
}

// A clock's ticks in a time, exactly: a product that fits 64 bits (seconds of time, as a boot
// has) is divided in 64 bits, which the compiler turns into a multiplication; a wide one goes
// through the 128-bit division.
unsigned __int128 Machine::TicksIn(unsigned __int128 ns, uint64_t rate_hz) {
  unsigned __int128 wide = ns * rate_hz;
  if (wide >> 64 == 0) return static_cast<uint64_t>(wide) / kNsPerSecond;
  return wide / kNsPerSecond;
}

uint64_t Machine::TicksSinceFoldWide(uint64_t elapsed_ns) const {
  return static_cast<uint64_t>(TicksIn(elapsed_ns, tsc_rate_hz_));
}

unsigned __int128 Machine::SpinNsBeforeRead(uint64_t read) const {
  using Wide = unsigned __int128;
  // Before read j come j - 1 reads and j - 1 PAUSEs; PAUSE k of the run waits 10 k ns, at most
  // the cap: their time, in T.
  auto waited = [&]<typename T>(T pauses, T first) -> T {
    T last_below_cap = std::min<T>(first + pauses, kPauseMaxStepNs / kPauseStepNs);
    T growing = last_below_cap > first ? last_below_cap - first : 0;
    return kTscCostNs * pauses + kPauseStepNs * (growing * first + growing * (growing + 1) / 2) +
           (pauses - growing) * kPauseMaxStepNs;
  };
  uint64_t pauses = read - 1;
  // In 64 bits while it fits, as it does for any wait of a boot: the search for the read that
  // passes a target works it out dozens of times per wait. At most kPauseMaxStepNs /
  // kPauseStepNs PAUSEs grow, so with fewer than 2^32 reads and PAUSEs behind every term stays
  // below 2^53.
  if (pauses < (uint64_t{1} << 32) && pause_run_ < (uint64_t{1} << 32))
    return Wide(now_ns_) + waited(pauses, pause_run_);
  return now_ns_ + waited(Wide(pauses), Wide(pause_run_));
}

unsigned __int128 Machine::SpinTscOfRead(uint64_t read) const {
  using Wide = unsigned __int128;
  Wide ns = SpinNsBeforeRead(read) + kTscCostNs;
  Wide by_clock = tsc_at_fold_ + TicksIn(ns - ns_at_fold_, tsc_rate_hz_);
  // Every read moves the counter by one at least: read j gives no less than the last read + j.
  // Beyond that, only the clock counts once it moves a tick between two reads (see below).
  return std::max<Wide>(by_clock, Wide(last_tsc_) + read);
}

uint64_t Machine::SpinReadsGuess(uint64_t target) const {
  if (target < tsc_at_fold_) return 1;
  // The clock at which the counter reaches target, and what the wait must have spent by then.
  double ns = static_cast<double>(ns_at_fold_) +
              static_cast<double>(target - tsc_at_fold_) * 1e9 / static_cast<double>(tsc_rate_hz_);
  double wait = ns - static_cast<double>(kTscCostNs) - static_cast<double>(now_ns_);
  if (!(wait > 0)) return 1;
  // p PAUSEs of a run that has had `first` take cost p + step (p first + p (p + 1) / 2) while
  // they grow, and cost + the cap each after that; read j comes after j - 1 of them.
  const double cost = kTscCostNs, step = kPauseStepNs, cap = kPauseMaxStepNs;
  double first = static_cast<double>(pause_run_);
  double growing = std::max(0.0, cap / step - first);
  double b = cost + step * first + step / 2;
  double pauses = (std::sqrt(b * b + 2 * step * wait) - b) / step;
  if (pauses > growing) {
    double grown = cost * growing + step * (growing * first + growing * (growing + 1) / 2);
    pauses = growing + (wait - grown) / (cost + cap);
  }
  if (!(pauses < 0x1p62)) return 0;
  return static_cast<uint64_t>(pauses) + 1;
}

uint64_t Machine::SpinReadNear(uint64_t target, uint64_t guess) const {
  constexpr unsigned kNear = 8;
  if (guess == 0) return 0;
  uint64_t read = guess;
  if (SpinTscOfRead(read) > target) {
    for (unsigned k = 0; k < kNear; ++k, --read)
      if (read == 1 || SpinTscOfRead(read - 1) <= target) return read;
  } else {
    for (unsigned k = 0; k < kNear; ++k)
      if (SpinTscOfRead(++read) > target) return read;
  }
  return 0;
}

uint64_t Machine::SpinReadsToPass(uint64_t target) const {
  using Wide = unsigned __int128;
  // Two reads lie at least a read and the shortest PAUSE apart; at a clock that ticks in that
  // time, read j gives the larger of the clock and the last read + j. A slower clock goes one by
  // one.
  if (Wide(tsc_rate_hz_) * (kTscCostNs + kPauseStepNs) < kNsPerSecond) return 0;
  if (tsc_rate_hz_ > (uint64_t{1} << 48)) return 0;  // keeps clock x rate within 128 bits
  constexpr uint64_t kMostReads = uint64_t{1} << 40;
  // Near the guess, as nearly every wait is; else searched for, doubling and then halving.
  uint64_t passing = SpinReadNear(target, SpinReadsGuess(target));
  if (passing > kMostReads) return 0;
  if (passing == 0) {
    passing = 1;
    while (SpinTscOfRead(passing) <= target) {
      if (passing >= kMostReads) return 0;
      passing *= 2;
    }
    uint64_t below = passing / 2;  // read 0 is the one before the wait: never past
    while (passing - below > 1) {
      uint64_t middle = below + (passing - below) / 2;
      (SpinTscOfRead(middle) > target ? passing : below) = middle;
    }
  }
  // Every step of the wait within the budget, and the clock within 64 bits: the last read's
  // check sees the most steps and the latest clock of all.
  Wide ns = SpinNsBeforeRead(passing);
  if (ns > ns_limit_ || ns + kTscCostNs > UINT64_MAX) return 0;
  if (Wide(steps_) + 2 * Wide(passing) - 1 > step_limit_) return 0;
  // A wait that passes the step of the next wall-clock check looks at the clock now; past the
  // deadline, it goes step by step, which ends at that check.
  if (Wide(steps_) + 2 * Wide(passing) - 1 > check_at_step_ && PastDeadline()) return 0;
  if (SpinTscOfRead(passing) > UINT64_MAX) return 0;
  return passing;
}

uint64_t Machine::SpinUntilTscPast(uint64_t target) {
  // A trace that keeps counter reads gets each one.
  uint64_t reads = trace_.Keeps(TraceCategory::kTsc) ? 0 : SpinReadsToPass(target);
  if (reads) {
    trace_.CountUnkept(reads);
    last_tsc_ = static_cast<uint64_t>(SpinTscOfRead(reads));
    now_ns_ = static_cast<uint64_t>(SpinNsBeforeRead(reads) + kTscCostNs);
    steps_ += 2 * reads - 1;
    pause_run_ += reads - 1;
    ScheduleBudgetCheck();
    return last_tsc_;
  }
  uint64_t tsc;
  while ((tsc = ReadTsc()) <= target) Pause();
  return tsc;
}

uint16_t Machine::CpuidReadSi(uint32_t eax, uint32_t ebx, uint16_t si) {
  Touch(kMsrCostNs);
  TraceAccess(TraceCategory::kCpu, TraceOp::kCpuid, 4, eax, ebx, nullptr);
  if (cpu_.cpuid_si_hook)
    if (auto answer = cpu_.cpuid_si_hook(eax, ebx, si)) return *answer;
  return si;
}

void Machine::TrapOut32(uint32_t eax, uint32_t ebx, uint32_t edx) {
  if (trap_listener) trap_listener(eax, ebx, edx);
  IoWrite(static_cast<uint16_t>(edx & 0xFFFF), 4, eax);
}

}  // namespace sim
