// The heap-buffer list protocol from the outside: installed the way another DXE module that ran
// before the driver would have left it, and read back for reports and tests. The interface is the
// value 1 and a list head; each node is a forward and a backward link, a copy of the heap-buffer
// header and the data.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "sim/dxe/dxe_core.h"
#include "sim/dxe/hob_builder.h"

namespace sim {

inline constexpr char kForeignHeapListInstaller[] = "another DXE module";

// Builds the interface and its nodes in firmware memory and installs the protocol; returns the
// interface. A buffer with wrong-signature damage gets a node with that signature; other damage
// has no meaning on a list.
void *InstallForeignHeapBufferList(const std::vector<HeapBufferHob> &buffers, LowMemory &memory,
                                   DxeCore &dxe);

struct HeapBufferNodeView {
  const uint8_t *node;
  uint32_t signature;
  uint32_t id;
  uint32_t data_size;
  uint8_t kind;
  uint8_t state;
  const uint8_t *Data() const { return node + 32; }
};

// The nodes on the list of a heap-buffer list interface, in list order. Stops at a null link and
// after max_nodes, so a broken list cannot hang a report.
// readable, when given, says whether the list's memory may be read there: a list that an image
// left behind ends where it leaves that memory.
std::vector<HeapBufferNodeView> ReadHeapBufferList(
    const void *interface, size_t max_nodes = 4096,
    const std::function<bool(const void *, size_t)> &readable = {});

}  // namespace sim
