// A firmware image file as `--images` reads it: the PE headers, the section table and the base
// relocations of any bytes. The reader refuses the file with its name and the reason, or accepts
// headers whose every section, entry point and relocation lies inside SizeOfImage; loading an
// accepted image writes nothing outside its SizeOfImage bytes (the buffer is exactly that large,
// so AddressSanitizer sees any byte past it), and relocating it either completes or is refused.
//
// Input: the file.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>
#include <vector>

#include "sim/cpu/pe_image.h"

namespace {

// Loading a large image on every input would slow the run without reaching other code.
constexpr uint32_t kLargestLoaded = 1u << 20;

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::vector<uint8_t> file(data, data + size);
  std::unique_ptr<sim::cpu::PeImage> image;
  try {
    image = std::make_unique<sim::cpu::PeImage>(std::move(file), "fuzzed.efi");
  } catch (const std::runtime_error &) {
    return 0;
  }
  if (image->EntryRva() >= image->SizeOfImage()) std::abort();
  for (const auto &s : image->Sections())
    if (uint64_t{s.rva} + s.Size() > image->SizeOfImage()) std::abort();
  if (image->SizeOfImage() > kLargestLoaded) return 0;
  std::vector<uint8_t> memory(image->SizeOfImage());
  try {
    image->Load(memory.data(), 0x40000000);
  } catch (const std::runtime_error &) {
  }
  return 0;
}
