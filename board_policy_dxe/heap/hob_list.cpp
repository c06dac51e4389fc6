#include "common/driver_globals.h"
#include "heap/heap_buffers.h"
#include "heap/hob_walk.h"

namespace {

DXE_GLOBAL VOID *mHobList = NULL;

constexpr UINTN kNoLimit = ~(UINTN)0;

// The bytes a HOB of this type needs for the header fields read here.
UINTN MinimumHobLength(UINT16 HobType) {
  switch (HobType) {
    case EFI_HOB_TYPE_HANDOFF:
      return sizeof(EFI_HOB_HANDOFF_INFO_TABLE);
    case EFI_HOB_TYPE_GUID_EXTENSION:
      return sizeof(EFI_HOB_GUID_TYPE);
    default:
      return sizeof(EFI_HOB_GENERIC_HEADER);
  }
}

// The handoff HOB's EfiEndOfHobList is the address of the end-marker HOB, so the list ends one
// generic header past it. Without a handoff HOB the list's end is unknown and only the length
// checks bound the walk.
UINTN ListLimit(const VOID *HobList) {
  const EFI_HOB_GENERIC_HEADER *first = (const EFI_HOB_GENERIC_HEADER *)HobList;
  if (first->HobType != EFI_HOB_TYPE_HANDOFF ||
      first->HobLength < sizeof(EFI_HOB_HANDOFF_INFO_TABLE))
    return kNoLimit;
  UINT64 end = ((const EFI_HOB_HANDOFF_INFO_TABLE *)HobList)->EfiEndOfHobList;
  if (end > kNoLimit - sizeof(EFI_HOB_GENERIC_HEADER)) return kNoLimit;
  return (UINTN)end + sizeof(EFI_HOB_GENERIC_HEADER);
}

}  // namespace

void StartHobWalk(HOB_WALK *Walk, const VOID *HobList) {
  Walk->Next = NULL;
  Walk->Limit = kNoLimit;
  // HOBs are 8-byte aligned; a list that is not cannot be a HOB list.
  if (HobList == NULL || (UINTN)HobList % 8 != 0) return;
  Walk->Next = (const UINT8 *)HobList;
  Walk->Limit = ListLimit(HobList);
}

const EFI_HOB_GENERIC_HEADER *NextHob(HOB_WALK *Walk) {
  if (Walk->Next == NULL) return NULL;
  UINTN at = (UINTN)Walk->Next;
  const EFI_HOB_GENERIC_HEADER *hob = (const EFI_HOB_GENERIC_HEADER *)Walk->Next;
  Walk->Next = NULL;
  if (at > Walk->Limit || Walk->Limit - at < sizeof(EFI_HOB_GENERIC_HEADER)) return NULL;
  if (hob->HobType == EFI_HOB_TYPE_END_OF_HOB_LIST) return NULL;
  UINTN length = hob->HobLength;
  if (length < MinimumHobLength(hob->HobType) || length % 8 != 0) return NULL;
  if (length > Walk->Limit - at) return NULL;
  Walk->Next = (const UINT8 *)hob + length;
  return hob;
}

VOID *GetHobList() {
  if (mHobList != NULL) return mHobList;
  if (gST == NULL || gST->ConfigurationTable == NULL) return NULL;
  for (UINTN i = 0; i < gST->NumberOfTableEntries; ++i) {
    if (GuidEquals(gST->ConfigurationTable[i].VendorGuid, gEfiHobListGuid)) {
      mHobList = gST->ConfigurationTable[i].VendorTable;
      return mHobList;
    }
  }
  return NULL;
}
