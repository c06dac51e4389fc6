// A linker map as `--images` reads it beside its image: any text. The reader refuses it with the
// map's name and the line, or accepts it; pieces outside the image are refused by CheckWithin;
// an accepted map answers a lookup with nothing or with a piece that holds the address, and names
// functions without reading past their names. No recursion: a line of any length costs a loop, not stack.
//
// Input: two bytes of the image's size in KiB (little-endian, at most 64 MiB), then the map.
#include <cstdint>
#include <cstdlib>
#include <stdexcept>
#include <string>

#include "sim/cpu/link_map.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 2) return 0;
  uint32_t image_size = (uint32_t{data[0]} | uint32_t{data[1]} << 8) << 10;
  std::string text(reinterpret_cast<const char *>(data + 2), size - 2);
  try {
    sim::cpu::LinkMap map(text, "fuzzed.map");
    map.CheckWithin(image_size);
    for (const auto &piece : map.Pieces()) {
      if (piece.size == 0 || uint64_t{piece.rva} + piece.size > image_size) std::abort();
      // Overlapping pieces (no real map has them) may hide one another; whatever is found
      // holds the address.
      uint32_t last = piece.rva + piece.size - 1;
      const sim::cpu::MapPiece *at = map.PieceAt(last);
      if (at && (last < at->rva || last - at->rva >= at->size)) std::abort();
      sim::cpu::FunctionName(piece.symbol);
    }
    map.Function("hw::ReadTsc");
  } catch (const std::runtime_error &) {
  }
  return 0;
}
