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
  virtual uint64_t Call(uint64_t function, std::span<const uint64_t> args, unsigned result_bytes) = 0;
  // The address of a module's entry point.
  virtual uint64_t Entry(FirmwareModule module) = 0;
  virtual const std::vector<ModuleFinding> &Findings() const = 0;
  // The name of the module function that starts at `address` ("DeviceProgrammingCallback"), or
  // "" when none does.
  virtual std::string FunctionAt(uint64_t address) const = 0;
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

}  // namespace module_call_detail

// The runner of the machine that is current, or nullptr when the host build runs.
inline ModuleRunner *ActiveModuleRunner() {
  Machine *machine = Machine::CurrentOrNull();
  return machine ? machine->module_runner : nullptr;
}

template <typename Fn, typename... A>
auto CallModule(Fn function, A... args) -> decltype(function(args...)) {
  using R = decltype(function(args...));
  if (ModuleRunner *runner = ActiveModuleRunner()) {
    const uint64_t slots[] = {module_call_detail::ToSlot(args)..., 0};
    uint64_t result = runner->Call(module_call_detail::ToSlot(function), std::span(slots, sizeof...(A)),
                                   module_call_detail::ResultBytes<R>());
    return module_call_detail::FromSlot<R>(result);
  }
  return function(args...);
}

// A module's entry: the host build's entry function, or the image's entry point.
template <typename Fn, typename... A>
auto CallModuleEntry(FirmwareModule module, Fn host_entry, A... args)
    -> decltype(host_entry(args...)) {
  if (ModuleRunner *runner = ActiveModuleRunner())
    return CallModule(reinterpret_cast<Fn>(static_cast<uintptr_t>(runner->Entry(module))), args...);
  return host_entry(args...);
}

}  // namespace sim
