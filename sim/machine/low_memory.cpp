#include "sim/machine/low_memory.h"

#include <fmt/format.h>
#include <sys/mman.h>

#include <cerrno>
#include <cstring>
#include <stdexcept>

#include "sim/machine/sanitizer.h"

#if defined(BOARD_ASAN)
#include <sanitizer/asan_interface.h>
#define POISON(p, n) ASAN_POISON_MEMORY_REGION(p, n)
#define UNPOISON(p, n) ASAN_UNPOISON_MEMORY_REGION(p, n)
#else
#define POISON(p, n) ((void)(p), (void)(n))
#define UNPOISON(p, n) ((void)(p), (void)(n))
#endif

namespace sim {

namespace {
constexpr size_t kAlign = 16;
constexpr size_t kRedZone = 16;  // poisoned gap after every block, so overruns are caught
}  // namespace

LowMemory::LowMemory(size_t size) : size_(size) {
  if (size > kSlotSize) throw std::invalid_argument("firmware memory larger than its slot");
  int error = 0;
  for (unsigned slot = 0; slot < kSlots && !base_; ++slot) {
    void *want = reinterpret_cast<void *>(kFirstSlot + slot * kSlotSize);
    void *p = mmap(want, size, PROT_READ | PROT_WRITE,
                   MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
    if (p == want) {
      base_ = static_cast<uint8_t *>(p);
    } else {
      error = p == MAP_FAILED ? errno : EEXIST;
      // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint and may map elsewhere.
      if (p != MAP_FAILED) munmap(p, size);
    }
  }
  if (!base_)
    throw std::runtime_error(
        fmt::format("cannot map firmware memory at 0x{:X} (or any of the {} slots after it): {}",
                    kFirstSlot, kSlots - 1, std::strerror(error)));
  // Keep address 0 region out: a null pointer must never land inside the arena.
  used_ = kAlign;
  POISON(base_, size_);
}

LowMemory::LowMemory(void *region, size_t size)
    : base_(static_cast<uint8_t *>(region)), size_(size), owned_(false) {
  if (!region) throw std::invalid_argument("no memory for a firmware memory arena");
  used_ = kAlign;
  POISON(base_, size_);
}

LowMemory::~LowMemory() {
  UNPOISON(base_, size_);
  if (owned_) munmap(base_, size_);
}

void *LowMemory::Allocate(size_t size, uint32_t tag) {
  size_t start = (used_ + kAlign - 1) & ~(kAlign - 1);
  if (size > size_ || start + size + kRedZone > size_) return nullptr;
  uint8_t *p = base_ + start;
  used_ = start + size + kRedZone;
  UNPOISON(p, size);
  std::memset(p, 0, size);
  blocks_[reinterpret_cast<uintptr_t>(p)] = Block{size, tag, true};
  return p;
}

bool LowMemory::Free(void *p) {
  auto it = blocks_.find(reinterpret_cast<uintptr_t>(p));
  if (it == blocks_.end() || !it->second.live) return false;
  it->second.live = false;
  POISON(p, it->second.size);  // a use after FreePool is reported, not silently read
  return true;
}

const LowMemory::Block *LowMemory::Find(const void *p) const {
  auto it = blocks_.find(reinterpret_cast<uintptr_t>(p));
  return it == blocks_.end() ? nullptr : &it->second;
}

bool LowMemory::Contains(const void *p) const {
  auto a = reinterpret_cast<const uint8_t *>(p);
  return a >= base_ && a < base_ + size_;
}

}  // namespace sim
