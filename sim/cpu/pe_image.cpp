/*
 * Checks a PE file's headers once, then lays the image out in a caller's buffer as often as asked.
 * The constructor proves that the headers, each section and the relocation directory fit the
 * image, and that what is copied fits the file, so Load copies without checking again.
 * ApplyRelocations reads its blocks from the filled buffer rather than from the file, so it has to
 * run after the sections are copied. The file bytes are never changed, which lets one object be
 * loaded for different bases.
 */
#include "sim/cpu/pe_image.h"

#include <fmt/format.h>

#include <cstring>
#include <stdexcept>

namespace sim::cpu {

namespace {

constexpr uint16_t kPe32Magic = 0x10B;
constexpr uint16_t kPe32PlusMagic = 0x20B;
constexpr unsigned kRelocDirectory = 5;
constexpr uint16_t kRelAbsolute = 0;
constexpr uint16_t kRelHighLow = 3;
constexpr uint16_t kRelDir64 = 10;
// Far above what either image may grow to in its flash room: a larger SizeOfImage is a broken
// or foreign file, not something to map.
constexpr uint32_t kMaxSizeOfImage = 16u << 20;

}  // namespace

PeImage::PeImage(std::vector<uint8_t> file, std::string name)
    : file_(std::move(file)), name_(std::move(name)) {
  auto fail = [&](const std::string &what) {
    throw std::runtime_error(fmt::format("{}: {}", name_, what));
  };
  auto u16 = [&](size_t at) {
    if (at + 2 > file_.size()) fail("truncated headers");
    uint16_t v;
    // memcpy because a field may lie at an unaligned offset.
    std::memcpy(&v, &file_[at], 2);
    return v;
  };
  auto u32 = [&](size_t at) {
    if (at + 4 > file_.size()) fail("truncated headers");
    uint32_t v;
    std::memcpy(&v, &file_[at], 4);
    return v;
  };
  auto u64 = [&](size_t at) { return u32(at) | (uint64_t{u32(at + 4)} << 32); };

  if (u16(0) != 0x5A4D) fail("no MZ header");
  size_t pe = u32(0x3C);
  if (u32(pe) != 0x00004550) fail("no PE signature");
  machine_ = u16(pe + 4);
  unsigned section_count = u16(pe + 6);
  unsigned optional_size = u16(pe + 20);
  // Past the 4-byte signature and the 20-byte file header.
  size_t optional = pe + 24;
  uint16_t magic = u16(optional);
  // These three checks make the magic and the machine agree, so Is64(), which looks only at the
  // machine, also tells which header layout was read.
  if (magic == kPe32Magic && machine_ != kMachineIa32) fail("PE32 image not for IA-32");
  if (magic == kPe32PlusMagic && machine_ != kMachineX64) fail("PE32+ image not for x86-64");
  if (magic != kPe32Magic && magic != kPe32PlusMagic) fail("neither PE32 nor PE32+");
  bool is64 = magic == kPe32PlusMagic;
  entry_rva_ = u32(optional + 16);
  image_base_ = is64 ? u64(optional + 24) : u32(optional + 28);
  size_of_image_ = u32(optional + 56);
  size_of_headers_ = u32(optional + 60);
  // PE32+ widens four stack and heap sizes from 4 to 8 bytes, which moves the directories by 16.
  size_t directories = optional + (is64 ? 112 : 96);
  unsigned directory_count = u32(optional + (is64 ? 108 : 92));
  // Without this entry the relocation size stays 0 and ApplyRelocations does nothing.
  if (directory_count > kRelocDirectory) {
    reloc_rva_ = u32(directories + 8 * kRelocDirectory);
    reloc_size_ = u32(directories + 8 * kRelocDirectory + 4);
  }
  if (size_of_image_ > kMaxSizeOfImage)
    fail(fmt::format("SizeOfImage 0x{:X} is larger than an image can be", size_of_image_));
  if (size_of_headers_ > size_of_image_ || size_of_headers_ > file_.size())
    fail("headers larger than the image");

  size_t table = optional + optional_size;
  for (unsigned i = 0; i < section_count; ++i) {
    size_t at = table + 40 * i;
    if (at + 40 > file_.size()) fail("truncated section table");
    PeSection s;
    // A name of eight characters has no terminating zero.
    s.name.assign(reinterpret_cast<const char *>(&file_[at]),
                  strnlen(reinterpret_cast<const char *>(&file_[at]), 8));
    s.virtual_size = u32(at + 8);
    s.rva = u32(at + 12);
    s.raw_size = u32(at + 16);
    s.raw_offset = u32(at + 20);
    s.characteristics = u32(at + 36);
    // Added in 64 bits: 0xFFFFF000 + 0x2000 would wrap to 0x1000 in 32. Size() is the larger of
    // the two sizes, so it covers whatever Load copies.
    if (uint64_t{s.rva} + s.Size() > size_of_image_)
      fail(fmt::format("section {} lies past the end of the image", s.name));
    if (uint64_t{s.raw_offset} + s.raw_size > file_.size())
      fail(fmt::format("section {} lies past the end of the file", s.name));
    sections_.push_back(s);
  }
  if (entry_rva_ >= size_of_image_) fail("entry point outside the image");
  if (uint64_t{reloc_rva_} + reloc_size_ > size_of_image_) fail("relocations outside the image");
}

const PeSection *PeImage::SectionAt(uint32_t rva) const {
  for (const auto &s : sections_)
    if (rva >= s.rva && rva - s.rva < s.Size()) return &s;
  return nullptr;
}

void PeImage::Load(uint8_t *at, uint64_t base) const {
  std::memset(at, 0, size_of_image_);
  std::memcpy(at, file_.data(), size_of_headers_);
  for (const auto &s : sections_) {
    // Copies the smaller size, or the raw size when the virtual one is 0. With 0x200 raw and
    // 0x1000 virtual bytes, the last 0xE00 keep the zeros from memset.
    uint32_t copied =
        s.raw_size < s.virtual_size || s.virtual_size == 0 ? s.raw_size : s.virtual_size;
    std::memcpy(at + s.rva, file_.data() + s.raw_offset, copied);
  }
  ApplyRelocations(at, base);
}

// Blocks of (page RVA, block size, 16-bit entries: type in the top four bits, offset below).
void PeImage::ApplyRelocations(uint8_t *at, uint64_t base) const {
  // Wraps when base is below image_base_, and the addition still comes out right: from 0x400000 to
  // 0x300000, a stored 0x401000 becomes 0x301000 in its low four bytes.
  uint64_t delta = base - image_base_;
  uint32_t offset = 0;
  while (offset + 8 <= reloc_size_) {
    uint32_t page, block;
    std::memcpy(&page, at + reloc_rva_ + offset, 4);
    std::memcpy(&block, at + reloc_rva_ + offset + 4, 4);
    // A block size of 0 would never advance the loop, and one below 8 would not even hold its own
    // header.
    if (block < 8 || uint64_t{offset} + block > reloc_size_)
      throw std::runtime_error(fmt::format("{}: broken relocation block at 0x{:X}", name_, offset));
    for (uint32_t e = 8; e + 2 <= block; e += 2) {
      uint16_t entry;
      std::memcpy(&entry, at + reloc_rva_ + offset + e, 2);
      uint16_t type = entry >> 12;
      // Entry 0x3010 in page 0x2000 is type 3 at RVA 0x2010.
      uint32_t rva = page + (entry & 0xFFF);
      // Padding that fills up a block; it has no width and would be refused below.
      if (type == kRelAbsolute) continue;
      unsigned width = type == kRelHighLow ? 4 : type == kRelDir64 ? 8 : 0;
      if (width == 0)
        throw std::runtime_error(
            fmt::format("{}: relocation type {} at 0x{:X} is not supported", name_, type, rva));
      if (uint64_t{rva} + width > size_of_image_)
        throw std::runtime_error(
            fmt::format("{}: relocation at 0x{:X} outside the image", name_, rva));
      uint64_t value = 0;
      std::memcpy(&value, at + rva, width);
      value += delta;
      std::memcpy(at + rva, &value, width);
    }
    offset += block;
  }
}

}  // namespace sim::cpu
