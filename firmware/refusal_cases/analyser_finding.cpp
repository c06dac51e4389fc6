// A refusal case of the static analysis: the divisor is zero on the path where the count is
// small. The compiler says nothing; the analyser must.
#include "uefi/base.h"

UINT32 AveragePerPort(UINT32 Total, UINT32 Ports) {
  UINT32 divisor = 0;
  if (Ports > 4) divisor = Ports;
  return Total / divisor;
}
