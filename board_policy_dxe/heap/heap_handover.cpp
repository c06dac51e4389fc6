#include "board_guids.h"
#include "common/driver_globals.h"
#include "common/memory_helpers.h"
#include "diagnostics/assert_halt.h"
#include "heap/heap_buffers.h"
#include "heap/hob_walk.h"

namespace {

// The interface this module installs when no other module has; its list head lives here for as
// long as the image stays loaded.
DXE_GLOBAL HEAP_BUFFER_LIST_PROTOCOL mHeapBufferListProtocol = {1, {NULL, NULL}};
// The list in use: the head above, or the one inside another module's interface.
DXE_GLOBAL HEAP_BUFFER_LINK *mHeapBufferList = NULL;

// A heap buffer sits behind the GUID extension header of its HOB, its data behind its header.
constexpr UINTN kHeapBufferHeaderOffset = sizeof(EFI_HOB_GUID_TYPE);
constexpr UINTN kHeapBufferDataOffset = kHeapBufferHeaderOffset + sizeof(HEAP_BUFFER_HEADER);

VOID *NodeData(HEAP_BUFFER_NODE *Node) {
  return (UINT8 *)Node + sizeof(HEAP_BUFFER_NODE);
}

// The heap-buffer header of a HOB named as a heap buffer whose header and data both lie inside
// it, or NULL. A buffer whose DataSize reaches past its HOB is skipped: copying it would take
// bytes that belong to the next HOB or to no HOB at all.
const HEAP_BUFFER_HEADER *HeapBufferIn(const EFI_HOB_GENERIC_HEADER *Hob) {
  if (Hob->HobType != EFI_HOB_TYPE_GUID_EXTENSION) return NULL;
  if (!GuidEquals(((const EFI_HOB_GUID_TYPE *)Hob)->Name, gHeapBufferHobGuid)) return NULL;
  if (Hob->HobLength < kHeapBufferDataOffset) return NULL;
  const HEAP_BUFFER_HEADER *header =
      (const HEAP_BUFFER_HEADER *)((const UINT8 *)Hob + kHeapBufferHeaderOffset);
  if (header->DataSize > Hob->HobLength - kHeapBufferDataOffset) return NULL;
  return header;
}

BOOLEAN IsCarriedIntoDxe(const HEAP_BUFFER_HEADER *Header) {
  return Header->HeapSignature == kHeapBufferSignature &&
         Header->BufferState == kHeapBufferStateCarried;
}

VOID *AllocateRuntimePool(UINTN Size) {
  VOID *buffer = NULL;
  if (EFI_ERROR(gBS->AllocatePool(EfiRuntimeServicesData, Size, &buffer))) return NULL;
  return buffer;
}

// Empties the module's own list head (both links at the head itself) and returns it.
HEAP_BUFFER_LINK *StartOwnList() {
  HEAP_BUFFER_LINK *head = &mHeapBufferListProtocol.ListHead;
  head->ForwardLink = head;
  head->BackLink = head;
  return head;
}

// The list nodes go on: chosen by the heap step; a migration run before that step starts the
// module's own list rather than follow a null head.
HEAP_BUFFER_LINK *ListInUse() {
  if (mHeapBufferList == NULL) mHeapBufferList = StartOwnList();
  return mHeapBufferList;
}

void AppendAtTail(HEAP_BUFFER_LINK *Head, HEAP_BUFFER_LINK *Link) {
  Link->ForwardLink = Head;
  Link->BackLink = Head->BackLink;
  Head->BackLink->ForwardLink = Link;
  Head->BackLink = Link;
}

}  // namespace

void SetUpHeapBufferList() {
  GetHobList();
  HEAP_BUFFER_LIST_PROTOCOL *installed = NULL;
  EFI_STATUS status = LocateProtocolInterface(&gHeapBufferListProtocolGuid, &installed);
  // An interface pointer of NULL cannot carry a list; it counts as no list at all.
  if (!EFI_ERROR(status) && installed != NULL) {
    mHeapBufferList = &installed->ListHead;
    return;
  }

  mHeapBufferList = StartOwnList();
  MigrateHeapBuffers();

  EFI_HANDLE handle = NULL;
  status = gBS->InstallProtocolInterface(&handle, &gHeapBufferListProtocolGuid,
                                         EFI_NATIVE_INTERFACE, &mHeapBufferListProtocol);
  if (status != EFI_SUCCESS) AssertHalt(kHaltHeapListInstall);
}

void MigrateHeapBuffers() {
  HOB_WALK walk;
  StartHobWalk(&walk, GetHobList());
  for (const EFI_HOB_GENERIC_HEADER *hob = NextHob(&walk); hob != NULL; hob = NextHob(&walk)) {
    const HEAP_BUFFER_HEADER *header = HeapBufferIn(hob);
    if (header == NULL || !IsCarriedIntoDxe(header)) continue;
    HEAP_BUFFER_NODE *node = NULL;
    if (EFI_ERROR(AddHeapBufferNode(header, &node))) continue;
    if (header->DataSize != 0)
      CopyBytes(NodeData(node), (const UINT8 *)hob + kHeapBufferDataOffset, header->DataSize);
  }
}

EFI_STATUS AddHeapBufferNode(const HEAP_BUFFER_HEADER *Header, HEAP_BUFFER_NODE **NodeOut) {
  UINTN size = (UINTN)Header->DataSize + sizeof(HEAP_BUFFER_NODE);
  HEAP_BUFFER_NODE *node = NULL;
  if (Header->BufferKind == kHeapBufferKindRuntime) {
    node = (HEAP_BUFFER_NODE *)AllocateRuntimePool(size);
    if (node == NULL) {
      AssertHalt(kHaltHeapRuntimePoolAllocation);
      return EFI_OUT_OF_RESOURCES;
    }
  } else {
    node = (HEAP_BUFFER_NODE *)AllocateBootPool(size);
    if (node == NULL) {
      AssertHalt(kHaltHeapBootPoolAllocation);
      return EFI_OUT_OF_RESOURCES;
    }
  }
  *NodeOut = node;
  CopyBytes(&node->Header, Header, sizeof(HEAP_BUFFER_HEADER));
  AppendAtTail(ListInUse(), &node->Link);
  return EFI_SUCCESS;
}

UINT32 LocateHeapBuffer(HEAP_BUFFER_LOCATE_REQUEST *Request, VOID *Unused) {
  HEAP_BUFFER_LINK *head = mHeapBufferList;
  if (head != NULL) {
    for (HEAP_BUFFER_LINK *link = head->ForwardLink; link != head; link = link->ForwardLink) {
      HEAP_BUFFER_NODE *node = (HEAP_BUFFER_NODE *)link;
      if (node->Header.HeapSignature == kHeapBufferSignature &&
          node->Header.BufferId == Request->BufferId) {
        Request->Data = NodeData(node);
        Request->DataSize = node->Header.DataSize;
        return kHeapBufferFound;
      }
    }
  }
  Request->Data = NULL;
  Request->DataSize = 0;
  return kHeapBufferNotFound;
}

VOID *AllocateBootPool(UINTN Size) {
  VOID *buffer = NULL;
  if (EFI_ERROR(gBS->AllocatePool(EfiBootServicesData, Size, &buffer))) return NULL;
  return buffer;
}

VOID *AllocateRuntimeZeroed() {
  VOID *buffer = AllocateRuntimePool(16);
  if (buffer == NULL) return NULL;
  return ZeroFill(buffer, 16);
}
