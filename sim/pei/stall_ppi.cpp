#include "sim/pei/stall_ppi.h"

#include <fmt/format.h>

namespace sim {

namespace {
EFI_STATUS EFIAPI Stall(const EFI_PEI_SERVICES **, const EFI_PEI_STALL_PPI *, UINTN microseconds) {
  Machine &m = Machine::Current();
  m.GetTrace().Add(m.NowNs(), "pei", fmt::format("Stall({} us)", microseconds));
  m.Stall(microseconds);
  return EFI_SUCCESS;
}
}  // namespace

EFI_PEI_STALL_PPI *MakeStallPpi(Machine &machine) {
  auto *ppi = static_cast<EFI_PEI_STALL_PPI *>(machine.Memory().Allocate(sizeof(EFI_PEI_STALL_PPI)));
  ppi->Resolution = 1;
  ppi->Stall = &Stall;
  return ppi;
}

}  // namespace sim
