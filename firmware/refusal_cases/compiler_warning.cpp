// A refusal case: module code the compiler warns about does not build into an image (warnings are
// errors there). The comparison of a signed and an unsigned count is a warning of -Wextra.
#include "uefi/base.h"

BOOLEAN CountsMatch(INTN Signed, UINTN Unsigned) {
  return Signed == Unsigned;
}
