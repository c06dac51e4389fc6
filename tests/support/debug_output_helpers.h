// Helpers for tests of the debug output and the S3 save kit: halts that return, the halt codes
// raised, and an HDT buffer on a heap-buffer list that the driver's heap step takes over.
#pragma once

#include <fmt/format.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_guids.h"
#include "common/driver_globals.h"
#include "diagnostics/debug_channels.h"
#include "heap/heap_buffers.h"
#include "sim/boot/boot.h"
#include "sim/devices/post_code_display.h"

namespace test {

// Halt codes in the order raised, as the POST-code display saw them.
inline std::vector<uint32_t> HaltCodes(sim::Boot &boot) {
  std::vector<uint32_t> codes;
  for (const auto &halt : boot.post_codes->Halts()) codes.push_back(halt.code);
  return codes;
}

// The service tables the driver's entry would have recorded, for code run without the entry.
inline void UseServiceTables(sim::Boot &boot) {
  gST = boot.dxe->SystemTable();
  gBS = gST->BootServices;
  gImageHandle = boot.dxe->ImageHandle();
}

struct HdtBufferFields {
  uint32_t signature = 0xDB1099CC;
  uint16_t capacity = 64;
  uint16_t fill_count = 0;
  uint8_t output_on = 1;
  uint8_t accumulate = 0;
  uint64_t filter_mask = 0x100401008A300408ull;
};

inline constexpr size_t kHdtTextArea = 0x201;
// Guard bytes after the text area.
inline constexpr size_t kHdtGuard = 16;

// Places an HDT buffer (identifier 0xA014) on a heap-buffer list in firmware memory, or in
// the memory allocate gives, and installs the list protocol as an earlier module would;
// returns the buffer's data. The driver's heap step, run afterwards, takes this list over.
inline uint8_t *InstallHdtBuffer(sim::Boot &boot, const HdtBufferFields &f,
                                 const std::function<void *(size_t)> &allocate = {}) {
  auto place = [&](size_t size) {
    return allocate ? allocate(size) : boot.machine.Memory().Allocate(size);
  };
  size_t data_size = kHdtTextArea + f.capacity + kHdtGuard;
  auto *protocol =
      static_cast<HEAP_BUFFER_LIST_PROTOCOL *>(place(sizeof(HEAP_BUFFER_LIST_PROTOCOL)));
  auto *node = static_cast<HEAP_BUFFER_NODE *>(place(sizeof(HEAP_BUFFER_NODE) + data_size));
  protocol->Revision = 1;
  protocol->ListHead.ForwardLink = protocol->ListHead.BackLink = &node->Link;
  node->Link.ForwardLink = node->Link.BackLink = &protocol->ListHead;
  node->Header = {kHeapBufferSignature, kHdtBufferId, static_cast<UINT32>(data_size), 0, 1, 0};
  uint8_t *data = reinterpret_cast<uint8_t *>(node + 1);
  std::memset(data, 0xA5, data_size);
  std::memcpy(data + 0x00, &f.signature, 4);
  std::memcpy(data + 0x06, &f.capacity, 2);
  std::memcpy(data + 0x08, &f.fill_count, 2);
  data[0x0A] = f.output_on;
  data[0x12] = f.accumulate;
  std::memcpy(data + 0x18, &f.filter_mask, 8);
  boot.dxe->InstallProtocol(gHeapBufferListProtocolGuid, protocol, "earlier module");
  return data;
}

inline uint16_t FillCount(const uint8_t *data) {
  uint16_t v;
  std::memcpy(&v, data + 0x08, 2);
  return v;
}

}  // namespace test
