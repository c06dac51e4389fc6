// Firmware memory below 4 GiB: pools, the firmware's stack, service tables, the IDT and the HOB
// list live here, so that the 32-bit addresses firmware keeps in places (the PEI services pointer
// below the IDT, the debugger trap) stay true on a 64-bit host.
//
// The arena sits at a fixed address, so that every address firmware hands out (token 584, the S3
// table, pool buffers) is the same on every run and every machine, and reports compare byte for
// byte. Machines that live at the same time (tests) take the next of a few fixed slots; a board
// run holds one machine at a time and always gets the first.
//
// A slot stays mapped when its arena goes, and the next arena there starts from it with only
// the bytes the last one used cleared: a boot then costs neither a fresh mapping nor the page
// faults of touching one, and still finds its memory all zero, as on the first boot.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <deque>

namespace sim {

class LowMemory {
 public:
  static constexpr uintptr_t kFirstSlot = 0x40000000;
  static constexpr size_t kSlotSize = 64u << 20;
  static constexpr unsigned kSlots = 16;

  // What a block holds, by its tag, for what the firmware may do with it. An untagged block is
  // one of the platform's own records (a system table, a descriptor, the HOB list), which the
  // firmware reads and does not write. Where the real images run, those rules are kept (their
  // runner refuses the rest).
  // Memory the firmware owns or is handed to fill: pool buffers, the lists of a board-hook call,
  // the buffer of the S3 close message, another module's heap-buffer list.
  static constexpr uint32_t kFirmwareDataTag = 0x46574454;  // "FWDT"
  // Tables of the platform's functions (services, PPIs, protocols): the images reach them only
  // through twins of their own, and never as data.
  static constexpr uint32_t kServiceTableTag = 0x53525654;  // "SRVT"
  // The Stall PPI's table, a service table whose tag alone tells a Stall PPI.
  static constexpr uint32_t kStallPpiTag = 0x5354414C;  // "STAL"
  static bool IsServiceTable(uint32_t tag) {
    return tag == kServiceTableTag || tag == kStallPpiTag;
  }

  // Takes the first free slot (mapping it unless an earlier arena left it mapped); throws
  // std::runtime_error naming the address when no slot can be had.
  explicit LowMemory(size_t size = kSlotSize);
  // An arena over memory that belongs to someone else (a block of another arena), with the same
  // alignment and red zones; the memory stays its owner's.
  LowMemory(void *region, size_t size);
  ~LowMemory();
  LowMemory(const LowMemory &) = delete;
  LowMemory &operator=(const LowMemory &) = delete;

  // Returns zero-filled, 16-byte aligned memory, or nullptr when the arena is exhausted. Memory
  // past the last allocation is zero already, so nothing is cleared here.
  void *Allocate(size_t size, uint32_t tag = 0);
  // Returns false for a pointer that was not allocated here or was freed already.
  bool Free(void *p);

  struct Block {
    size_t size;
    uint32_t tag;
    bool live;
  };
  const Block *Find(const void *p) const;
  // The live block that holds all of [address, address + bytes), with its start; nullptr when
  // no live block does.
  const std::pair<const uintptr_t, Block> *BlockHolding(uintptr_t address, uint64_t bytes) const {
    // Blocks never overlap, and the firmware hands the board one buffer many times over: the
    // block found last is asked first.
    if (last_holding_ && Holds(*last_holding_, address, bytes)) return last_holding_;
    return BlockHoldingInList(address, bytes);
  }
  bool Contains(const void *p) const;
  uintptr_t Base() const { return reinterpret_cast<uintptr_t>(base_); }
  size_t Size() const { return size_; }
  // Bytes from the base up to the end of the last block and its red zone.
  size_t Used() const { return used_; }

 private:
  // Zeroes every byte the arena has handed out, and the gaps between, for the next arena in
  // this slot.
  void ClearUsed();

  uint8_t *base_ = nullptr;
  unsigned slot_ = 0;
  size_t size_ = 0;
  bool owned_ = true;
  size_t used_ = 0;
  // In address order, never erased from: the last block found stays valid, as does every block
  // a caller holds while more are allocated (a deque keeps its elements where they are).
  using Blocks = std::deque<std::pair<const uintptr_t, Block>>;
  Blocks blocks_;
  // The block that starts at p, or the end of the list.
  template <typename List>
  static auto BlockAt(List &blocks, const void *p) {
    uintptr_t address = reinterpret_cast<uintptr_t>(p);
    auto it = std::lower_bound(blocks.begin(), blocks.end(), address,
                               [](const auto &block, uintptr_t a) { return block.first < a; });
    return it != blocks.end() && it->first == address ? it : blocks.end();
  }
  mutable const std::pair<const uintptr_t, Block> *last_holding_ = nullptr;
  static bool Holds(const std::pair<const uintptr_t, Block> &b, uintptr_t address, uint64_t bytes) {
    uint64_t offset = address - b.first;
    return address >= b.first && b.second.live && offset <= b.second.size &&
           bytes <= b.second.size - offset;
  }
  const std::pair<const uintptr_t, Block> *BlockHoldingInList(uintptr_t address,
                                                             uint64_t bytes) const;
};

}  // namespace sim
