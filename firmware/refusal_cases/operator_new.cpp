// Host-only construct kept out of module code: allocation with new, which has no allocator
// behind it in firmware (memory comes from the boot services' pool). The image build must refuse
// it.
#include "uefi/base.h"

UINT8 *NewBuffer(UINTN Length) {
  return new UINT8[Length];
}
