/*
 * Builds the Stall PPI table in tagged firmware memory and serves its calls: Stall checks its
 * arguments, lets an injected fault replace the result, and without an error adds the wait to the
 * machine's virtual time.
 */
#include "sim/pei/stall_ppi.h"

#include "sim/machine/firmware_context.h"
#include "sim/pei/pei_core.h"

namespace sim {

namespace {

// Every Stall PPI table is a block of firmware memory with its own tag, so that This can be
// checked without any state of its own.
constexpr uint32_t kStallPpiTag = LowMemory::kStallPpiTag;

EFI_STATUS EFIAPI Stall(const EFI_PEI_SERVICES **services, const EFI_PEI_STALL_PPI *This,
                        UINTN microseconds) {
  Machine &m = Machine::Current();
  m.Step();
  // Has to be taken in Stall itself: inside a helper, level 0 would point into Stall rather than
  // into its caller.
  const void *caller = __builtin_return_address(0);
  PeiCore::CheckServices(services, "Stall PPI: Stall", caller);
  const LowMemory::Block *block = m.Memory().Find(This);
  if (!block || !block->live || block->tag != kStallPpiTag)
    FirmwareContext::ModelFault(caller, "Stall PPI: Stall called with This 0x{:X}, not a Stall PPI",
                                reinterpret_cast<uintptr_t>(This));
  FaultedCall fault(m.GetFaults(), "PeiStall");
  EFI_STATUS status = fault.Finish(EFI_SUCCESS);
  // An injected error returns before m.Stall, so the requested wait is not added.
  if (fault.Error()) {
    if (TraceEvent *e = m.GetTrace().Add(m.NowNs(), TraceCategory::kPei, "Stall"))
      e->Arg("microseconds", microseconds).Arg("status", StatusText(status));
    return status;
  }
  // Recorded before m.Stall, while NowNs is still the start of the wait; 50 microseconds make a
  // span of 50000 ns.
  if (TraceEvent *e =
          m.GetTrace().AddSpan(m.NowNs(), microseconds * 1000, TraceCategory::kPei, "Stall"))
    e->Arg("microseconds", microseconds).Arg("status", StatusText(status));
  m.Stall(microseconds);
  return status;
}

}  // namespace

EFI_PEI_STALL_PPI *MakeStallPpi(Machine &machine) {
  auto *ppi = static_cast<EFI_PEI_STALL_PPI *>(
      machine.Memory().Allocate(sizeof(EFI_PEI_STALL_PPI), kStallPpiTag));
  ppi->Resolution = 1;
  ppi->Stall = &Stall;
  return ppi;
}

}  // namespace sim
