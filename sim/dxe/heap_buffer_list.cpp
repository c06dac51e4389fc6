#include "sim/dxe/heap_buffer_list.h"

#include <cstring>
#include <stdexcept>

#include "board_guids.h"

namespace sim {

namespace {

// The value 1 fills the first eight bytes and the head's two links follow, so an interface takes
// 24 bytes.
constexpr size_t kHeadOffset = 8;
constexpr size_t kNodeHeader = 32;

template <typename T>
void PutField(uint8_t *at, T value) {
  std::memcpy(at, &value, sizeof value);
}

template <typename T>
T Get(const uint8_t *at) {
  T value;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void Link(uint8_t *link, const uint8_t *forward, const uint8_t *back) {
  PutField<uint64_t>(link, reinterpret_cast<uintptr_t>(forward));
  PutField<uint64_t>(link + 8, reinterpret_cast<uintptr_t>(back));
}

}  // namespace

void *InstallForeignHeapBufferList(const std::vector<HeapBufferHob> &buffers, LowMemory &memory,
                                   DxeCore &dxe) {
  auto *interface =
      static_cast<uint8_t *>(memory.Allocate(kHeadOffset + 16, LowMemory::kFirmwareDataTag));
  if (!interface) throw std::runtime_error("no firmware memory for the heap-buffer list");
  PutField<uint64_t>(interface, 1);
  uint8_t *head = interface + kHeadOffset;
  std::vector<uint8_t *> nodes;
  for (const auto &buffer : buffers) {
    auto *node = static_cast<uint8_t *>(
        memory.Allocate(kNodeHeader + buffer.data.size(), LowMemory::kFirmwareDataTag));
    if (!node) throw std::runtime_error("no firmware memory for a heap-buffer node");
    uint8_t *header = node + 16;
    PutField<uint32_t>(header,
                       buffer.damage == HobDamage::kWrongSignature ? 0x48454150u : kHeapSignature);
    PutField<uint32_t>(header + 4, buffer.id);
    PutField<uint32_t>(header + 8, static_cast<uint32_t>(buffer.data.size()));
    PutField<uint8_t>(header + 12, buffer.kind);
    PutField<uint8_t>(header + 13, buffer.state);
    PutField<uint16_t>(header + 14, buffer.spare);
    if (!buffer.data.empty())
      std::memcpy(node + kNodeHeader, buffer.data.data(), buffer.data.size());
    nodes.push_back(node);
  }
  for (size_t i = 0; i < nodes.size(); ++i)
    Link(nodes[i], i + 1 < nodes.size() ? nodes[i + 1] : head, i > 0 ? nodes[i - 1] : head);
  Link(head, nodes.empty() ? head : nodes.front(), nodes.empty() ? head : nodes.back());
  dxe.InstallProtocol(gHeapBufferListProtocolGuid, interface, kForeignHeapListInstaller);
  return interface;
}

std::vector<HeapBufferNodeView> ReadHeapBufferList(
    const void *interface, size_t max_nodes,
    const std::function<bool(const void *, size_t)> &readable) {
  std::vector<HeapBufferNodeView> nodes;
  auto can_read = [&](const uint8_t *at, size_t bytes) { return !readable || readable(at, bytes); };
  if (!interface || !can_read(static_cast<const uint8_t *>(interface), kHeadOffset + 16))
    return nodes;
  const uint8_t *head = static_cast<const uint8_t *>(interface) + kHeadOffset;
  const uint8_t *link = reinterpret_cast<const uint8_t *>(Get<uint64_t>(head));
  // The check covers the 32 bytes of links and header, not the data, so a user of Data() has to
  // check data_size bytes itself.
  while (link && link != head && nodes.size() < max_nodes && can_read(link, kNodeHeader)) {
    const uint8_t *header = link + 16;
    nodes.push_back({link, Get<uint32_t>(header), Get<uint32_t>(header + 4),
                     Get<uint32_t>(header + 8), header[12], header[13]});
    link = reinterpret_cast<const uint8_t *>(Get<uint64_t>(link));
  }
  return nodes;
}

}  // namespace sim
