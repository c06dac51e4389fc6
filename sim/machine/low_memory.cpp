#include "sim/machine/low_memory.h"

#include <fmt/format.h>
#include <sys/mman.h>
#include <sys/sysinfo.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <mutex>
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
// Blocks at least this large (the firmware stack) are cleared page by page, only where the
// kernel has a page: a boot touches a few pages of its stack, not the whole megabyte.
constexpr size_t kClearByPage = 64u << 10;

// The slots of this process: mapped or not, and whether an arena holds them now.
struct Slot {
  uint8_t *base = nullptr;
  size_t size = 0;
  bool taken = false;
};
std::mutex g_slots_lock;
Slot g_slots[LowMemory::kSlots];

uint8_t *MapSlot(unsigned slot, size_t size, int *error) {
  void *want = reinterpret_cast<void *>(LowMemory::kFirstSlot + slot * LowMemory::kSlotSize);
  void *p = mmap(want, size, PROT_READ | PROT_WRITE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED_NOREPLACE, -1, 0);
  if (p == want) {
    // Small pages, so that clearing and releasing work on what a boot really touched.
    madvise(p, size, MADV_NOHUGEPAGE);
    return static_cast<uint8_t *>(p);
  }
  *error = p == MAP_FAILED ? errno : EEXIST;
  // A kernel without MAP_FIXED_NOREPLACE takes the address as a hint and may map elsewhere.
  if (p != MAP_FAILED) munmap(p, size);
  return nullptr;
}

size_t PageSize() {
  static const size_t size = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  return size;
}

// Whether pages the boot wrote can be out of memory: only in swap, and only while the machine
// has any. Asked again once a second, not at every boot (the call costs a twentieth of a boot): a
// swap device switched on since must also have taken a page of the boot then running.
bool PagesCanBeSwappedOut() {
  using Clock = std::chrono::steady_clock;
  thread_local Clock::time_point asked;
  thread_local bool swap = true;
  Clock::time_point now = Clock::now();
  if (now - asked >= std::chrono::seconds(1)) {
    struct sysinfo info {};
    swap = sysinfo(&info) != 0 || info.totalswap != 0;
    asked = now;
  }
  return swap;
}

// Zeroes the pages of [from, from + bytes) (whole pages): those in memory are written over and
// stay mapped (handed back, each would cost the next boot a page fault, more than writing it
// over). The others read as zero, unless one went out to swap with what the boot wrote: while
// the machine has swap they are handed back, which drops a swapped copy too.
void ClearMappedPages(uint8_t *from, size_t bytes) {
  const size_t page = PageSize();
  unsigned char mapped[512];  // a boot's stack and PEI memory in one call
  const bool swap = PagesCanBeSwappedOut();
  uint8_t *absent = nullptr;  // the start of the pages not in memory before the current one
  auto hand_back = [&](uint8_t *end) {
    if (swap && absent && end > absent)
      madvise(absent, static_cast<size_t>(end - absent), MADV_DONTNEED);
    absent = nullptr;
  };
  for (size_t done = 0; done < bytes;) {
    size_t pages = std::min(sizeof mapped, (bytes - done) / page);
    if (mincore(from + done, pages * page, mapped) != 0) {
      madvise(from + done, bytes - done, MADV_DONTNEED);  // the kernel cannot say: hand all back
      return;
    }
    for (size_t i = 0; i < pages; ++i) {
      uint8_t *at = from + done + i * page;
      if (mapped[i] & 1) {
        hand_back(at);
        std::memset(at, 0, page);
      } else if (!absent) {
        absent = at;
      }
    }
    done += pages * page;
  }
  hand_back(from + bytes);
}
}  // namespace

LowMemory::LowMemory(size_t size) : size_(size) {
  if (size > kSlotSize) throw std::invalid_argument("firmware memory larger than its slot");
  int error = EEXIST;
  std::lock_guard<std::mutex> hold(g_slots_lock);
  for (unsigned slot = 0; slot < kSlots && !base_; ++slot) {
    Slot &s = g_slots[slot];
    if (s.taken) continue;
    if (s.base && s.size != size) {
      munmap(s.base, s.size);
      s.base = nullptr;
    }
    bool fresh = false;
    if (!s.base && (s.base = MapSlot(slot, size, &error))) {
      s.size = size;
      fresh = true;
    }
    if (s.base) {
      s.taken = true;
      base_ = s.base;
      slot_ = slot;
      // A slot an earlier arena left is poisoned already (ClearUsed): poisoning all 64 MiB
      // again would cost more than a short boot.
      if (fresh) POISON(base_, size_);
    }
  }
  if (!base_)
    throw std::runtime_error(
        fmt::format("cannot map firmware memory at 0x{:X} (or any of the {} slots after it): {}",
                    kFirstSlot, kSlots - 1, std::strerror(error)));
  // Keep address 0 region out: a null pointer must never land inside the arena.
  used_ = kAlign;
}

LowMemory::LowMemory(void *region, size_t size)
    : base_(static_cast<uint8_t *>(region)), size_(size), owned_(false) {
  if (!region) throw std::invalid_argument("no memory for a firmware memory arena");
  used_ = kAlign;
  POISON(base_, size_);
}

LowMemory::~LowMemory() {
  if (!owned_) {
    // The owner clears what it handed out, this region included.
    UNPOISON(base_, size_);
    return;
  }
  ClearUsed();
  std::lock_guard<std::mutex> hold(g_slots_lock);
  g_slots[slot_].taken = false;
}

void LowMemory::ClearUsed() {
  size_t end = std::min(size_, (used_ + PageSize() - 1) & ~(PageSize() - 1));
  UNPOISON(base_, end);
  // Below the first large block every byte is written over; from its first whole page on, the
  // pages the kernel holds are (asking it once: the blocks after it are mostly small).
  size_t by_page = end;
  for (const auto &[address, block] : blocks_)
    if (block.size >= kClearByPage) {
      size_t first = address - reinterpret_cast<uintptr_t>(base_);
      by_page = std::min(end, (first + PageSize() - 1) & ~(PageSize() - 1));
      break;
    }
  std::memset(base_, 0, by_page);
  ClearMappedPages(base_ + by_page, end - by_page);
  // Past the used part nothing was ever unpoisoned.
  POISON(base_, end);
}

void *LowMemory::Allocate(size_t size, uint32_t tag) {
  size_t start = (used_ + kAlign - 1) & ~(kAlign - 1);
  if (size > size_ || start + size + kRedZone > size_) return nullptr;
  uint8_t *p = base_ + start;
  used_ = start + size + kRedZone;
  UNPOISON(p, size);
  // Each block lies above the last: appended, the list stays in address order.
  blocks_.emplace_back(reinterpret_cast<uintptr_t>(p), Block{size, tag, true});
  return p;
}

bool LowMemory::Free(void *p) {
  auto it = BlockAt(blocks_, p);
  if (it == blocks_.end() || !it->second.live) return false;
  it->second.live = false;
  POISON(p, it->second.size);  // a use after FreePool is reported, not silently read
  return true;
}

const LowMemory::Block *LowMemory::Find(const void *p) const {
  auto it = BlockAt(blocks_, p);
  return it == blocks_.end() ? nullptr : &it->second;
}

const std::pair<const uintptr_t, LowMemory::Block> *LowMemory::BlockHoldingInList(
    uintptr_t address, uint64_t bytes) const {
  // Firmware hands the board its own static data as often as memory from here.
  if (address - Base() >= size_) return nullptr;
  auto it = std::upper_bound(blocks_.begin(), blocks_.end(), address,
                             [](uintptr_t a, const auto &block) { return a < block.first; });
  if (it == blocks_.begin()) return nullptr;
  --it;
  if (!Holds(*it, address, bytes)) return nullptr;
  last_holding_ = &*it;
  return last_holding_;
}

bool LowMemory::Contains(const void *p) const {
  auto a = reinterpret_cast<const uint8_t *>(p);
  return a >= base_ && a < base_ + size_;
}

}  // namespace sim
