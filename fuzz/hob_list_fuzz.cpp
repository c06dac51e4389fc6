// The heap step of start-up over a fuzzed HOB list, published in the DXE configuration table as
// an earlier boot phase would leave it, then a second MigrateHeapBuffers and LookupHeapBuffer of
// every identifier. The walk must end (libFuzzer's time-out catches a hang), every read must stay
// inside the memory the list may be read in, and every node must hold a header copy and data
// taken from the list.
//
// The list's memory ends where the walk must stop reading, and poisoned memory follows it, so
// the address sanitizer reports any read past it: a list that starts with a handoff HOB ends
// with the header of the end marker its EfiEndOfHobList names; any other list has no end the
// walk could know, and is followed by zeros (a zero header ends the walk) longer than any HOB.
//
// Input: an options byte, then records until the input ends, each a kind byte and its fields:
// raw bytes, a heap-buffer HOB (lengths and header fields fuzzed or right), a handoff HOB with a
// fuzzed end of list, an end marker, or another HOB with a fuzzed type and length.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board_guids.h"
#include "fuzz_support.h"
#include "heap/heap_buffers.h"
#include "policy/driver_entry.h"
#include "sim/dxe/heap_buffer_list.h"

namespace {

// Zeros behind a list without a known end: more than the longest HOB (0xFFF8) plus a header.
constexpr size_t kFreeTail = 0x10000 + 16;
constexpr size_t kMaxListBytes = 0x4000;
// Poisoned memory behind the list's memory, as far as the longest HOB reaches.
constexpr size_t kGuardBytes = 0x10000 + 16;

void Put(std::vector<uint8_t> &list, const void *bytes, size_t count) {
  const uint8_t *p = static_cast<const uint8_t *>(bytes);
  list.insert(list.end(), p, p + count);
}

void PutHeader(std::vector<uint8_t> &list, uint16_t type, uint16_t length) {
  EFI_HOB_GENERIC_HEADER header = {type, length, 0};
  Put(list, &header, sizeof(header));
}

void AlignTo8(std::vector<uint8_t> &list) {
  while (list.size() % 8 != 0) list.push_back(0);
}

void PutHeapBufferHob(std::vector<uint8_t> &list, fuzz::Input &in) {
  uint8_t choices = in.Byte();
  uint32_t dataSize = in.Word() % 512;
  uint16_t rightLength = static_cast<uint16_t>((40 + dataSize + 7) & ~7u);
  uint16_t length = (choices & 1) != 0 ? in.Word() : rightLength;
  PutHeader(list, EFI_HOB_TYPE_GUID_EXTENSION, length);
  EFI_GUID name = gHeapBufferHobGuid;
  if ((choices & 2) != 0) name.Data1 ^= in.Byte();
  Put(list, &name, sizeof(name));
  HEAP_BUFFER_HEADER header = {};
  header.HeapSignature = (choices & 4) != 0 ? in.Dword() : kHeapBufferSignature;
  header.BufferId = in.Byte() % 8;  // few identifiers: duplicates and lookups meet
  header.DataSize = (choices & 8) != 0 ? in.Dword() : dataSize;
  header.BufferKind = (choices & 16) != 0 ? kHeapBufferKindRuntime : 0;
  header.BufferState = (choices & 32) != 0 ? in.Byte() : kHeapBufferStateCarried;
  header.Reserved = in.Word();
  Put(list, &header, sizeof(header));
  std::vector<uint8_t> data = in.Padded(dataSize);
  Put(list, data.data(), data.size());
  AlignTo8(list);
}

void PutHandoffHob(std::vector<uint8_t> &list, fuzz::Input &in, uintptr_t start) {
  EFI_HOB_HANDOFF_INFO_TABLE handoff = {};
  handoff.Header = {EFI_HOB_TYPE_HANDOFF, sizeof(handoff), 0};
  uint16_t end = in.Word();
  // Mostly an end inside the block; now and then any value at all.
  handoff.EfiEndOfHobList = (end & 1) != 0 ? in.Qword() : start + (end & ~7u);
  Put(list, &handoff, sizeof(handoff));
}

std::vector<uint8_t> BuildList(fuzz::Input &in, uintptr_t start) {
  std::vector<uint8_t> list;
  while (in.Left() > 0 && list.size() < kMaxListBytes) {
    switch (in.Byte() % 5) {
      case 0: {
        std::vector<uint8_t> raw = in.Bytes(in.Byte());
        Put(list, raw.data(), raw.size());
        break;
      }
      case 1:
        PutHeapBufferHob(list, in);
        break;
      case 2:
        PutHandoffHob(list, in, start);
        break;
      case 3:
        PutHeader(list, EFI_HOB_TYPE_END_OF_HOB_LIST, 8);
        break;
      case 4: {
        uint16_t type = in.Word();
        uint16_t length = in.Byte();
        PutHeader(list, type, length);
        std::vector<uint8_t> body = in.Padded(length > 8 ? length - 8 : 0);
        Put(list, body.data(), body.size());
        break;
      }
    }
  }
  return list;
}

// How many bytes from the list's start the walk may read: up to the end marker's header that a
// handoff HOB names, or the list and the zeros behind it when no handoff HOB bounds it.
size_t ReadableBytes(const std::vector<uint8_t> &list, uintptr_t start) {
  EFI_HOB_HANDOFF_INFO_TABLE handoff = {};
  if (list.size() >= sizeof(handoff)) std::memcpy(&handoff, list.data(), sizeof(handoff));
  bool bounded = handoff.Header.HobType == EFI_HOB_TYPE_HANDOFF &&
                 handoff.Header.HobLength >= sizeof(handoff) && handoff.EfiEndOfHobList >= start &&
                 handoff.EfiEndOfHobList - start <= kMaxListBytes + kFreeTail;
  if (!bounded) return list.size() + kFreeTail;
  return std::max<size_t>(handoff.EfiEndOfHobList - start + sizeof(EFI_HOB_GENERIC_HEADER),
                          sizeof(handoff));
}

bool Inside(const uint8_t *p, size_t count, const uint8_t *block, size_t size) {
  return p >= block && count <= size && p - block <= static_cast<ptrdiff_t>(size - count);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t options = in.Byte();

  sim::BoardConfig config;
  config.hobs.present = false;
  fuzz::Board board(config);
  sim::Boot &boot = board.boot();
  sim::LowMemory &memory = boot.machine.Memory();

  // Where the list will start: the next block, 16-byte aligned; now and then 4 bytes into it,
  // and a list that is not 8-byte aligned is no list.
  size_t skew = (options & 1) != 0 ? 4 : 0;
  uintptr_t next = (memory.Base() + memory.Used() + 15) & ~uintptr_t{15};
  std::vector<uint8_t> list = BuildList(in, next + skew);
  std::vector<uint8_t> image(list);
  image.resize(ReadableBytes(list, next + skew), 0);

  auto *block = static_cast<uint8_t *>(memory.Allocate(skew + image.size()));
  fuzz::Check(reinterpret_cast<uintptr_t>(block) == next, "the list's block is not where planned");
  memory.Free(memory.Allocate(kGuardBytes));
  uint8_t *start = block + skew;
  std::copy(image.begin(), image.end(), start);

  if ((options & 2) == 0) boot.dxe->AddConfigurationTable(gEfiHobListGuid, start);
  gST = boot.dxe->SystemTable();
  gBS = gST->BootServices;
  sim::BootEnd end = board.Firmware([&] {
    SetUpHeapBufferList();
    if ((options & 4) != 0) MigrateHeapBuffers();
  });
  fuzz::Check(end.kind == sim::BootEnd::kCompleted, "the heap step ended the boot");
  fuzz::Check(std::equal(image.begin(), image.end(), start), "the HOB list was written");

  const void *interface = nullptr;
  for (const auto &p : boot.dxe->Protocols())
    if (GuidEquals(p.guid, gHeapBufferListProtocolGuid)) interface = p.interface;
  fuzz::Check(interface != nullptr, "no heap-buffer list installed");
  std::vector<sim::HeapBufferNodeView> nodes = sim::ReadHeapBufferList(interface);
  fuzz::Check(nodes.size() == boot.dxe->Pool().size(), "a node for every pool allocation");

  for (size_t i = 0; i < nodes.size(); ++i) {
    const sim::HeapBufferNodeView &node = nodes[i];
    const sim::DxeCore::PoolRecord &pool = boot.dxe->Pool()[i];
    fuzz::Check(node.node == pool.buffer, "nodes in allocation order");
    fuzz::Check(pool.size == node.data_size + 32u, "a node of DataSize + 32 bytes");
    fuzz::Check(node.signature == kHeapBufferSignature && node.state == kHeapBufferStateCarried,
                "a node for a buffer not marked for DXE");
    // The header copy and the data sit in the list's memory, one behind the other.
    const uint8_t *header = node.node + 16;
    const uint8_t *searchEnd = start + image.size();
    const uint8_t *found =
        std::search(static_cast<const uint8_t *>(start), searchEnd, header, header + 16);
    bool inList = false;
    while (found != searchEnd && !inList) {
      inList = Inside(found, 16 + node.data_size, start, image.size()) &&
               std::memcmp(found + 16, node.Data(), node.data_size) == 0;
      if (!inList) found = std::search(found + 1, searchEnd, header, header + 16);
    }
    fuzz::Check(inList, "a node whose header and data are not a buffer of the list");
  }

  HEAP_BUFFER_LOCATE_REQUEST requests[8];
  UINT32 statuses[8];
  board.Firmware([&] {
    for (uint32_t id = 0; id < 8; ++id) {
      requests[id] = {id, 0xFFFFFFFF, reinterpret_cast<VOID *>(0x1234)};
      statuses[id] = LocateHeapBuffer(&requests[id], NULL);
    }
  });
  for (uint32_t id = 0; id < 8; ++id) {
    const HEAP_BUFFER_LOCATE_REQUEST &request = requests[id];
    auto first = std::find_if(nodes.begin(), nodes.end(),
                              [&](const sim::HeapBufferNodeView &n) { return n.id == id; });
    if (first == nodes.end()) {
      fuzz::Check(
          statuses[id] == kHeapBufferNotFound && request.Data == nullptr && request.DataSize == 0,
          "a lookup found an identifier that is not listed");
    } else {
      fuzz::Check(statuses[id] == kHeapBufferFound && request.Data == first->Data() &&
                      request.DataSize == first->data_size,
                  "a lookup did not give the first node of its identifier");
    }
  }
  return 0;
}
