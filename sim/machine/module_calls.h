// Every call the platform makes into a firmware module goes through CallModule: the module
// entries, PPI notify callbacks, event notify functions, the board-hook PPI and protocol. The
// host build of a module runs the call natively; when the machine runs the real images instead
// (sim/cpu), their runner takes the call and runs it on the emulated processor, with the
// arguments by the image's own convention.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

enum class FirmwareModule { kBoardDetectPei, kBoardPolicyDxe };

// What a run of the real images saw that the host build cannot: a write outside the image, its
// stack and its pools, a stack overflow, a fault, an instruction the board does not model.
struct ModuleFinding {
  std::string kind;
  std::string where;  // "BoardPolicyDxe+0x1A2B (CollectOnboardLanMacs+0x3C)"
  std::string detail;
  std::string phase;  // the boot phase it happened in
};

class ModuleRunner {
 public:
  virtual ~ModuleRunner() = default;
  // Runs the module function at `function` with the arguments as the platform holds them (the
  // runner turns them into what the image expects) and returns its result, widened to
  // result_bytes as the host build would return it. A boot can end inside the call and leave its
  // frames behind: nothing on the way may own memory (the arguments are a span, not a vector).
  virtual uint64_t Call(uint64_t function, std::span<const uint64_t> args,
                        unsigned result_bytes) = 0;
  // The address of a module's entry point.
  virtual uint64_t Entry(FirmwareModule module) = 0;
  virtual const std::vector<ModuleFinding> &Findings() const = 0;
  // The name of the module function that starts at `address` ("DeviceProgrammingCallback"), or
  // "" when none does.
  virtual std::string FunctionAt(uint64_t address) const = 0;
  // Whether [address, address + bytes) lies in memory the modules can hand the platform to read,
  // or to write (their images, stacks and tables, the pools, the platform's records to read):
  // a pointer a module left behind is used only then.
  virtual bool Holds(uint64_t address, uint64_t bytes, bool write) const = 0;
  // While a platform service runs for an image: where the image called it from
  // ("BoardPolicyDxe+0x1A2B (CollectOnboardLanMacs+0x3C)"); "" otherwise.
  virtual std::string ServiceCaller() const = 0;
  // Whether a platform service is running for an image right now (rather than for the board).
  virtual bool ServingImage() const = 0;
};

namespace module_call_detail {

template <typename T>
uint64_t ToSlot(T value) {
  if constexpr (std::is_pointer_v<T> || std::is_null_pointer_v<T>)
    return reinterpret_cast<uintptr_t>(value);
  else
    return static_cast<uint64_t>(value);
}

template <typename R>
R FromSlot(uint64_t value) {
  if constexpr (std::is_void_v<R>)
    return;
  else if constexpr (std::is_pointer_v<R>)
    return reinterpret_cast<R>(static_cast<uintptr_t>(value));
  else
    return static_cast<R>(value);
}

template <typename R>
constexpr unsigned ResultBytes() {
  if constexpr (std::is_void_v<R>)
    return 0;
  else
    return sizeof(R);
}

// The call as a span of the trace's "module" category, named after the function called, or
// after its role when the program has no name for it. A boot that ends inside the call leaves
// this frame behind; the boot closes the span then.
class TracedModuleCall {
 public:
  TracedModuleCall(uint64_t function, const char *role) {
    Machine *machine = Machine::CurrentOrNull();
    if (machine && machine->GetTrace().Keeps(TraceCategory::kModule)) [[unlikely]]
      Open(*machine, function, role);
  }
  ~TracedModuleCall() {
    if (span_ != Trace::kNoSpan) Close();
  }
  TracedModuleCall(const TracedModuleCall &) = delete;
  TracedModuleCall &operator=(const TracedModuleCall &) = delete;
  void Returned(uint64_t value) {
    if (span_ != Trace::kNoSpan) AddReturned(value);
  }

 private:
  void Open(Machine &machine, uint64_t function, const char *role);
  void AddReturned(uint64_t value);
  void Close();

  Machine *machine_ = nullptr;
  size_t span_ = Trace::kNoSpan;
};

// A function pointer the host build of a module handed the platform must point into the host
// build's code before the platform calls it; anything else ends the boot as a fault.
void CheckHostCall(uint64_t function, const char *role);

// The call itself, natively or on the runner.
template <typename Fn, typename... A>
auto Run(const char *role, Fn function, A... args) -> decltype(function(args...)) {
  using R = decltype(function(args...));
  Machine *machine = Machine::CurrentOrNull();
  if (ModuleRunner *runner = machine ? machine->module_runner : nullptr) {
    const uint64_t slots[] = {ToSlot(args)..., 0};
    uint64_t result =
        runner->Call(ToSlot(function), std::span(slots, sizeof...(A)), ResultBytes<R>());
    return FromSlot<R>(result);
  }
  CheckHostCall(ToSlot(function), role);
  return function(args...);
}

}  // namespace module_call_detail

// The runner of the machine that is current, or nullptr when the host build runs.
inline ModuleRunner *ActiveModuleRunner() {
  Machine *machine = Machine::CurrentOrNull();
  return machine ? machine->module_runner : nullptr;
}

// The name of the module function at `function`: from the images' maps when they run, else from
// the host program's symbols; "" when neither has one.
std::string ModuleFunctionName(uint64_t function);

// A call with its role in the boot ("board-hook protocol slot 1"), which names it in the trace
// when the function has no name of its own.
template <typename Fn, typename... A>
auto CallModuleAs(const char *role, Fn function, A... args) -> decltype(function(args...)) {
  using R = decltype(function(args...));
  module_call_detail::TracedModuleCall traced(module_call_detail::ToSlot(function), role);
  if constexpr (std::is_void_v<R>) {
    module_call_detail::Run(role, function, args...);
  } else {
    R result = module_call_detail::Run(role, function, args...);
    traced.Returned(module_call_detail::ToSlot(result));
    return result;
  }
}

template <typename Fn, typename... A>
auto CallModule(Fn function, A... args) -> decltype(function(args...)) {
  return CallModuleAs(nullptr, function, args...);
}

// A module's entry: the host build's entry function, or the image's entry point.
template <typename Fn, typename... A>
auto CallModuleEntry(FirmwareModule module, Fn host_entry, A... args)
    -> decltype(host_entry(args...)) {
  const char *role =
      module == FirmwareModule::kBoardDetectPei ? "BoardDetectPei entry" : "BoardPolicyDxe entry";
  if (ModuleRunner *runner = ActiveModuleRunner())
    return CallModuleAs(role, reinterpret_cast<Fn>(static_cast<uintptr_t>(runner->Entry(module))),
                        args...);
  return CallModuleAs(role, host_entry, args...);
}

}  // namespace sim
