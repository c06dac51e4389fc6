// Builds the HOB list that the earlier boot phases hand to DXE: the handoff HOB, other HOBs, the
// GUID extension HOBs that carry heap buffers and the end marker, laid out in firmware memory as
// the PI layouts say. A board can ask for damaged HOBs, as a faulty earlier phase or a memory
// error would leave them, to see that the driver neither hangs nor copies foreign memory.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sim/machine/low_memory.h"
#include "uefi/hob.h"

namespace sim {

enum class HobDamage {
  kNone,
  kZeroLength,       // HobLength 0
  kShortLength,      // HobLength 16: shorter than a GUID extension header (24)
  kUnalignedLength,  // HobLength 4 more than the HOB: not a multiple of 8
  kLengthPastEnd,    // HobLength 0xFFF8: reaches past the end of the list
  kDataSizePastHob,  // DataSize one byte more than the HOB has room for
  kWrongSignature,   // "PAEH" instead of "HEAP"
  kOtherGuid,        // a GUID extension HOB of another name, its data still starting "HEAP"
};
std::optional<HobDamage> HobDamageByName(const std::string &name);
std::string HobDamageName(HobDamage damage);
std::vector<std::string> HobDamageNames();

struct HeapBufferHob {
  uint32_t id = 0;
  uint8_t kind = 0;
  uint8_t state = 1;
  uint16_t spare = 0;  // the header's last two bytes, which nobody interprets
  std::vector<uint8_t> data;
  HobDamage damage = HobDamage::kNone;
  // Placed in the memory after the list's end, where no walk of the list should reach.
  bool beyond_end = false;
  bool operator==(const HeapBufferHob &) const = default;
};

struct OtherHob {
  uint16_t type = EFI_HOB_TYPE_GUID_EXTENSION;
  EFI_GUID name{};  // for GUID extension HOBs
  std::vector<uint8_t> data;
  bool operator==(const OtherHob &) const = default;
};

struct HobListPlan {
  bool present = true;     // published in the configuration table
  bool handoff = true;     // starts with the handoff HOB
  bool end_marker = true;  // ends with the end-of-list HOB
  std::vector<OtherHob> others;
  std::vector<HeapBufferHob> heap_buffers;
  bool operator==(const HobListPlan &) const = default;
};

inline constexpr uint32_t kHeapSignature = 0x50414548;  // "HEAP"
inline constexpr size_t kHeapBufferHobDataOffset = 40;
inline constexpr size_t kMaxHeapBufferHobData = 0xFFF8 - kHeapBufferHobDataOffset;

struct BuiltHobList {
  uint8_t *start = nullptr;
  size_t size = 0;                          // the whole block: list, HOBs past its end, free memory
  uint64_t end_of_list = 0;                 // where the end marker is (or would be)
  std::vector<uint8_t *> heap_buffer_hobs;  // in the order of plan.heap_buffers
};

// Lays the list out in firmware memory: handoff HOB, other HOBs, heap buffers, end marker, the
// heap buffers marked beyond_end, then 64 bytes of free (zero) memory.
BuiltHobList BuildHobList(const HobListPlan &plan, LowMemory &memory);

}  // namespace sim
