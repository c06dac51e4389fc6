// Host-only construct kept out of module code: an exception. The image build must refuse it.
#include "uefi/base.h"

EFI_STATUS RequireSuccess(EFI_STATUS Status) {
  if (EFI_ERROR(Status)) throw Status;
  return Status;
}
