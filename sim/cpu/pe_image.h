// A PE32 or PE32+ firmware image as a loader sees it: the headers it needs, the sections, the
// base relocations. Loading copies the headers and sections to their addresses in a buffer of
// SizeOfImage bytes and applies the relocations for the address the image will run at.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::cpu {

struct PeSection {
  std::string name;
  uint32_t rva = 0;
  uint32_t virtual_size = 0;
  uint32_t raw_offset = 0;
  uint32_t raw_size = 0;
  uint32_t characteristics = 0;

  bool Executable() const { return characteristics & 0x20000000u; }
  bool Writable() const { return characteristics & 0x80000000u; }
  uint32_t Size() const { return virtual_size > raw_size ? virtual_size : raw_size; }
};

class PeImage {
 public:
  static constexpr uint16_t kMachineIa32 = 0x014C;
  static constexpr uint16_t kMachineX64 = 0x8664;

  // Reads the headers; throws std::runtime_error naming what is wrong with the file.
  PeImage(std::vector<uint8_t> file, std::string name);

  const std::string &Name() const { return name_; }
  // The file as it was read.
  const std::vector<uint8_t> &File() const { return file_; }
  uint16_t Machine() const { return machine_; }
  bool Is64() const { return machine_ == kMachineX64; }
  uint32_t SizeOfImage() const { return size_of_image_; }
  uint32_t EntryRva() const { return entry_rva_; }
  const std::vector<PeSection> &Sections() const { return sections_; }
  // The section holding rva, or nullptr.
  const PeSection *SectionAt(uint32_t rva) const;

  // Copies the image into `at` (SizeOfImage bytes, zero-filled first) and relocates it for
  // `base`, the address it will run at.
  void Load(uint8_t *at, uint64_t base) const;

 private:
  void ApplyRelocations(uint8_t *at, uint64_t base) const;

  std::vector<uint8_t> file_;
  std::string name_;
  uint16_t machine_ = 0;
  uint64_t image_base_ = 0;
  uint32_t size_of_image_ = 0;
  uint32_t size_of_headers_ = 0;
  uint32_t entry_rva_ = 0;
  uint32_t reloc_rva_ = 0;
  uint32_t reloc_size_ = 0;
  std::vector<PeSection> sections_;
};

}  // namespace sim::cpu
