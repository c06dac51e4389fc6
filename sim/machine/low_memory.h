// Firmware memory below 4 GiB: pools, the firmware's stack, service tables, the IDT and the HOB
// list live here, so that the 32-bit addresses firmware keeps in places (the PEI services pointer
// below the IDT, the debugger trap) stay true on a 64-bit host.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>

namespace sim {

class LowMemory {
 public:
  explicit LowMemory(size_t size = 64u << 20);
  ~LowMemory();
  LowMemory(const LowMemory &) = delete;
  LowMemory &operator=(const LowMemory &) = delete;

  // Returns zero-filled, 16-byte aligned memory, or nullptr when the arena is exhausted.
  void *Allocate(size_t size, uint32_t tag = 0);
  // Returns false for a pointer that was not allocated here or was freed already.
  bool Free(void *p);

  struct Block {
    size_t size;
    uint32_t tag;
    bool live;
  };
  const std::map<uintptr_t, Block> &Blocks() const { return blocks_; }
  const Block *Find(const void *p) const;
  bool Contains(const void *p) const;

 private:
  uint8_t *base_ = nullptr;
  size_t size_ = 0;
  size_t used_ = 0;
  std::map<uintptr_t, Block> blocks_;
};

}  // namespace sim
