// A walk over a HOB list that an earlier boot phase left behind. The list is outside input: the
// walk ends at the end marker, at the first HOB that is malformed (shorter than its header, a
// length that is not a multiple of 8) and at the first HOB that reaches past the list's end as
// the handoff HOB gives it, so a damaged list can neither hang the boot nor lead the walk into
// memory that is not the list's.
#pragma once

#include "uefi/hob.h"

struct HOB_WALK {
  const UINT8 *Next;  // NULL once the walk has ended
  UINTN Limit;        // no HOB may reach past this address
};

void StartHobWalk(HOB_WALK *Walk, const VOID *HobList);

// The next HOB that lies whole inside the list, or NULL when the walk has ended.
const EFI_HOB_GENERIC_HEADER *NextHob(HOB_WALK *Walk);
