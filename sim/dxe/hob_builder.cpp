/*
 * Turns a plan into one contiguous HOB list in firmware memory, with optional damage to the
 * heap-buffer HOBs. The plan is gone through twice: first to add up lengths for the allocation,
 * then to write the HOBs while a cursor moves on by those same lengths, so the length helpers and
 * the writers must agree. The handoff HOB comes last, because it records where the list ended. A
 * table of names translates damage kinds to text and back.
 */
#include "sim/dxe/hob_builder.h"

#include <cstring>
#include <stdexcept>
#include <utility>

#include "board_guids.h"

namespace sim {

namespace {

// An 8-byte header, two 4-byte fields (version and boot mode) and five 8-byte addresses: 8 + 8 +
// 40 = 56.
constexpr size_t kHandoffLength = 56;
// The 8-byte generic header and the 16-byte GUID.
constexpr size_t kGuidHobHeader = 24;
constexpr size_t kEndLength = 8;
constexpr size_t kFreeMemory = 64;
constexpr uint16_t kHandoffVersion = 0x0009;
// One bit away from the heap-buffer HOB name.
constexpr EFI_GUID kOtherName = {
    0xD97D161A, 0x16CD, 0x4ADA, {0xB9, 0xF6, 0xAE, 0xC3, 0xF9, 0xFC, 0xCC, 0x2D}};

// HobDamageNames returns the names in this order. A damage kind without an entry here cannot be
// found by name, and HobDamageName gives "?" for it.
const std::vector<std::pair<std::string, HobDamage>> &Damages() {
  static const std::vector<std::pair<std::string, HobDamage>> damages = {
      {"none", HobDamage::kNone},
      {"zero-length", HobDamage::kZeroLength},
      {"short-length", HobDamage::kShortLength},
      {"unaligned-length", HobDamage::kUnalignedLength},
      {"length-past-end", HobDamage::kLengthPastEnd},
      {"data-size-past-hob", HobDamage::kDataSizePastHob},
      {"wrong-signature", HobDamage::kWrongSignature},
      {"other-guid", HobDamage::kOtherGuid},
  };
  return damages;
}

// Adding 7 and clearing the low three bits rounds up to a multiple of 8: 45 becomes 48, and 48
// stays 48.
size_t RoundUp8(size_t n) {
  return (n + 7) & ~size_t{7};
}

template <typename T>
void Put(uint8_t *at, T value) {
  std::memcpy(at, &value, sizeof value);
}

void PutHeader(uint8_t *at, uint16_t type, size_t length) {
  Put<uint16_t>(at, type);
  Put<uint16_t>(at + 2, static_cast<uint16_t>(length));
  Put<uint32_t>(at + 4, 0);
}

size_t OtherLength(const OtherHob &hob) {
  size_t header = hob.type == EFI_HOB_TYPE_GUID_EXTENSION ? kGuidHobHeader : 8;
  return RoundUp8(header + hob.data.size());
}

// Five bytes of data give 40 + 5 = 45, rounded up to 48. The limit keeps the result at or below
// 0xFFF8, the largest multiple of 8 that the 16-bit length field can hold. BuildHobList calls this
// while adding up sizes, so an oversized buffer throws before memory is allocated.
size_t HeapBufferLength(const HeapBufferHob &hob) {
  if (hob.data.size() > kMaxHeapBufferHobData)
    throw std::invalid_argument("heap buffer too large for one HOB");
  return RoundUp8(kHeapBufferHobDataOffset + hob.data.size());
}

uint8_t *WriteOther(uint8_t *at, const OtherHob &hob) {
  size_t length = OtherLength(hob);
  PutHeader(at, hob.type, length);
  size_t data_at = 8;
  if (hob.type == EFI_HOB_TYPE_GUID_EXTENSION) {
    Put(at + 8, hob.name);
    data_at = kGuidHobHeader;
  }
  if (!hob.data.empty()) std::memcpy(at + data_at, hob.data.data(), hob.data.size());
  return at + length;
}

// The true length is a multiple of 8, so adding 4 always breaks the alignment: 48 is recorded as
// 52. Damage that lies in other fields keeps the true length.
uint16_t DamagedLength(HobDamage damage, size_t length) {
  switch (damage) {
    case HobDamage::kZeroLength:
      return 0;
    case HobDamage::kShortLength:
      return 16;
    case HobDamage::kUnalignedLength:
      return static_cast<uint16_t>(length + 4);
    case HobDamage::kLengthPastEnd:
      return 0xFFF8;
    default:
      return static_cast<uint16_t>(length);
  }
}

// Damage changes the recorded fields only; the HOB still takes its proper room in the list.
uint8_t *WriteHeapBuffer(uint8_t *at, const HeapBufferHob &hob) {
  size_t length = HeapBufferLength(hob);
  PutHeader(at, EFI_HOB_TYPE_GUID_EXTENSION, DamagedLength(hob.damage, length));
  Put(at + 8, hob.damage == HobDamage::kOtherGuid ? kOtherName : gHeapBufferHobGuid);
  uint32_t data_size = static_cast<uint32_t>(hob.data.size());
  // The room includes the padding: 5 bytes of data sit in a 48-byte HOB with room for 8, so 9 is
  // recorded. One more than the data's own size could still fit in the padding.
  if (hob.damage == HobDamage::kDataSizePastHob)
    data_size = static_cast<uint32_t>(length - kHeapBufferHobDataOffset + 1);
  uint8_t *header = at + kGuidHobHeader;
  Put<uint32_t>(header + 0,
                hob.damage == HobDamage::kWrongSignature ? 0x48454150u : kHeapSignature);
  Put<uint32_t>(header + 4, hob.id);
  Put<uint32_t>(header + 8, data_size);
  Put<uint8_t>(header + 12, hob.kind);
  Put<uint8_t>(header + 13, hob.state);
  Put<uint16_t>(header + 14, hob.spare);
  if (!hob.data.empty())
    std::memcpy(at + kHeapBufferHobDataOffset, hob.data.data(), hob.data.size());
  return at + length;
}

}  // namespace

std::optional<HobDamage> HobDamageByName(const std::string &name) {
  for (const auto &[n, d] : Damages())
    if (n == name) return d;
  return std::nullopt;
}

std::string HobDamageName(HobDamage damage) {
  for (const auto &[n, d] : Damages())
    if (d == damage) return n;
  return "?";
}

std::vector<std::string> HobDamageNames() {
  std::vector<std::string> names;
  for (const auto &[n, d] : Damages()) names.push_back(n);
  return names;
}

BuiltHobList BuildHobList(const HobListPlan &plan, LowMemory &memory) {
  // The end marker's 8 bytes are counted even when the plan leaves it out; they then add to the
  // unused tail.
  size_t size = (plan.handoff ? kHandoffLength : 0) + kEndLength + kFreeMemory;
  for (const auto &hob : plan.others) size += OtherLength(hob);
  for (const auto &hob : plan.heap_buffers) size += HeapBufferLength(hob);

  BuiltHobList list;
  list.size = size;
  list.start = static_cast<uint8_t *>(memory.Allocate(size, /*tag=*/0x484F42));
  if (!list.start) throw std::runtime_error("no firmware memory for the HOB list");
  // Sized up front so that entry i belongs to plan.heap_buffers[i], although the two loops below
  // fill the entries out of plan order.
  list.heap_buffer_hobs.resize(plan.heap_buffers.size());

  uint8_t *at = list.start + (plan.handoff ? kHandoffLength : 0);
  for (const auto &hob : plan.others) at = WriteOther(at, hob);
  for (size_t i = 0; i < plan.heap_buffers.size(); ++i) {
    if (plan.heap_buffers[i].beyond_end) continue;
    list.heap_buffer_hobs[i] = at;
    at = WriteHeapBuffer(at, plan.heap_buffers[i]);
  }
  list.end_of_list = reinterpret_cast<uintptr_t>(at);
  // Without the end marker, whatever follows in memory takes its place.
  if (plan.end_marker) {
    PutHeader(at, EFI_HOB_TYPE_END_OF_HOB_LIST, kEndLength);
    at += kEndLength;
  }
  // These HOBs follow the end marker, and end_of_list is already fixed, so they do not move the
  // recorded end.
  for (size_t i = 0; i < plan.heap_buffers.size(); ++i) {
    if (!plan.heap_buffers[i].beyond_end) continue;
    list.heap_buffer_hobs[i] = at;
    at = WriteHeapBuffer(at, plan.heap_buffers[i]);
  }

  // The room for this HOB was skipped at the start. With nothing else in the plan, the end marker
  // is at offset 56, free memory starts at 64 and the top is at 128. HOBs placed beyond the end
  // fall inside the range described as free.
  if (plan.handoff) {
    uint64_t bottom = reinterpret_cast<uintptr_t>(list.start);
    uint64_t top = bottom + size;
    PutHeader(list.start, EFI_HOB_TYPE_HANDOFF, kHandoffLength);
    Put<uint32_t>(list.start + 8, kHandoffVersion);
    Put<uint32_t>(list.start + 12, 0);                              // boot mode: full configuration
    Put<uint64_t>(list.start + 16, top);                            // EfiMemoryTop
    Put<uint64_t>(list.start + 24, bottom);                         // EfiMemoryBottom
    Put<uint64_t>(list.start + 32, top);                            // EfiFreeMemoryTop
    Put<uint64_t>(list.start + 40, list.end_of_list + kEndLength);  // EfiFreeMemoryBottom
    Put<uint64_t>(list.start + 48, list.end_of_list);               // EfiEndOfHobList
  }
  return list;
}

}  // namespace sim
