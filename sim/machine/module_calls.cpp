/*
 * Names module functions, vets host function pointers before a call, and records the call as a
 * trace span. Open sets the machine and span that AddReturned and Close rely on; their callers
 * skip both while no span is open, so machine_ is never null there.
 */
#include "sim/machine/module_calls.h"

#include <fmt/format.h>

#include <unordered_map>

#include "sim/machine/firmware_context.h"
#include "sim/machine/firmware_memory.h"

namespace sim {

std::string ModuleFunctionName(uint64_t function) {
  if (ModuleRunner *runner = ActiveModuleRunner()) return runner->FunctionAt(function);
  // A symbol lookup searches the whole program; the host build's functions stay where they are.
  static std::unordered_map<uint64_t, std::string> known;
  auto [it, added] = known.try_emplace(function);
  // An empty name is kept too, so an address without a symbol is searched for only once.
  if (added) it->second = FirmwareContext::SymbolName(reinterpret_cast<const void *>(function));
  return it->second;
}

namespace module_call_detail {

void CheckHostCall(uint64_t function, const char *role) {
  if (HostFirmwareCodeAt(function)) return;
  FirmwareContext::ModelFault(nullptr, "the {} to call is 0x{:X}, which is no code of the firmware",
                              role ? role : "a module function", function);
}

void TracedModuleCall::Open(Machine &machine, uint64_t function, const char *role) {
  machine_ = &machine;
  std::string name = ModuleFunctionName(function);
  // Without a symbol the role names the span, and without a role the address does.
  if (name.empty()) name = role ? role : fmt::format("the code at 0x{:X}", function);
  span_ = machine.GetTrace().Open(machine.NowNs(), TraceCategory::kModule, name);
  if (role)
    if (TraceEvent *e = machine.GetTrace().At(span_)) e->Arg("role", role);
}

// ToSlot has already widened the value, so an int result of -1 arrives as 0xFFFFFFFFFFFFFFFF.
void TracedModuleCall::AddReturned(uint64_t value) {
  if (TraceEvent *e = machine_->GetTrace().At(span_)) e->HexArg("returned", value);
}

void TracedModuleCall::Close() {
  machine_->GetTrace().Close(span_, machine_->NowNs());
}

}  // namespace module_call_detail

}  // namespace sim
