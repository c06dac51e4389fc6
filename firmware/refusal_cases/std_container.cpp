// Host-only construct kept out of module code: a standard library container. The image build
// must refuse it.
#include <vector>

#include "uefi/base.h"

UINTN CountNonZero(const UINT8 *Bytes, UINTN Length) {
  std::vector<UINT8> kept;
  for (UINTN i = 0; i < Length; ++i)
    if (Bytes[i] != 0) kept.push_back(Bytes[i]);
  return kept.size();
}
