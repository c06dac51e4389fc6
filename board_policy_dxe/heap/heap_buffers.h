// Heap-buffer handover: heap buffers that earlier boot phases left in GUID extension HOBs are
// copied once into DXE pool memory and kept on one doubly linked list, shared with other DXE
// modules through the heap-buffer list protocol, and found again by their identifier.
#pragma once

#include "uefi/base.h"

inline constexpr UINT32 kHeapBufferSignature = 0x50414548;  // "HEAP" in memory order
inline constexpr UINT8 kHeapBufferKindRuntime = 8;          // copy in run-time services data pool
inline constexpr UINT8 kHeapBufferStateCarried = 1;         // the buffer is carried into DXE

// LocateHeapBuffer results.
inline constexpr UINT32 kHeapBufferFound = 0;
inline constexpr UINT32 kHeapBufferNotFound = 2;

// Header of a heap buffer, in its HOB (after the GUID extension header) and in its node.
struct HEAP_BUFFER_HEADER {
  UINT32 HeapSignature;
  UINT32 BufferId;
  UINT32 DataSize;
  UINT8 BufferKind;
  UINT8 BufferState;
  UINT16 Reserved;  // not interpreted; copied with the header
};

struct HEAP_BUFFER_LINK {
  HEAP_BUFFER_LINK *ForwardLink;
  HEAP_BUFFER_LINK *BackLink;
};

// One migrated buffer: DataSize + 32 bytes of pool, the data following the header copy.
struct HEAP_BUFFER_NODE {
  HEAP_BUFFER_LINK Link;
  HEAP_BUFFER_HEADER Header;
};

// The interface installed under the heap-buffer list protocol GUID.
struct HEAP_BUFFER_LIST_PROTOCOL {
  UINT64 Revision;  // 1; never read here
  HEAP_BUFFER_LINK ListHead;
};

struct HEAP_BUFFER_LOCATE_REQUEST {
  UINT32 BufferId;  // in
  UINT32 DataSize;  // out
  VOID *Data;       // out
};

static_assert(sizeof(HEAP_BUFFER_HEADER) == 16);
static_assert(sizeof(VOID *) != 8 || sizeof(HEAP_BUFFER_NODE) == 32);
static_assert(sizeof(VOID *) != 8 || __builtin_offsetof(HEAP_BUFFER_LIST_PROTOCOL, ListHead) == 8);
static_assert(sizeof(VOID *) != 8 || sizeof(HEAP_BUFFER_LOCATE_REQUEST) == 16);

// The heap step of start-up: uses the list of the module that installed the heap-buffer list
// protocol, or builds its own list from the HOBs and installs the protocol.
void SetUpHeapBufferList();

// The first HOB, from the configuration table; remembered once found.
VOID *GetHobList();

// Copies the heap buffers marked for DXE from the HOB list onto the list in use.
void MigrateHeapBuffers();

// Allocates a node for the buffer whose header is given, copies the header into it and appends
// it to the list in use. The caller copies the data.
EFI_STATUS AddHeapBufferNode(const HEAP_BUFFER_HEADER *Header, HEAP_BUFFER_NODE **NodeOut);

// Finds the first buffer on the list with Request->BufferId: fills in its data pointer and size
// and returns kHeapBufferFound; otherwise NULL and 0 and kHeapBufferNotFound.
UINT32 LocateHeapBuffer(HEAP_BUFFER_LOCATE_REQUEST *Request, VOID *Unused);

// Size bytes of boot services data pool, or NULL.
VOID *AllocateBootPool(UINTN Size);
// 16 zero-filled bytes of run-time services data pool, or NULL.
VOID *AllocateRuntimeZeroed();
