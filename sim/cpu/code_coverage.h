// Coverage of the images at source lines (--coverage with --images): what the emulated
// processors ran, counted by block, and the lcov tracefile it maps to through each image's line
// table (the debug twin's DWARF, line_table.h).
//
// Every instruction of a block that ran counts as run, but for those a block was left before:
// when the next block starts inside the one before (a hook did an instruction and moved past it,
// a guarded write had its instruction run again) and no jump of it went there. A conditional
// branch is taken when the next block starts at its target, not taken when it starts after the
// branch. A block that a boot ends in counts whole.
#pragma once

#include <compare>
#include <cstdint>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "sim/cpu/emulator.h"
#include "sim/cpu/instruction_sites.h"
#include "sim/cpu/line_table.h"

namespace sim::cpu {

class FirmwareImages;

// What ran, by image ("BoardDetectPei", "BoardPolicyDxe") and offset from the image base. Counts
// add up: over the boots of a run, the boards of a sweep and the runs of a fault sweep.
class CodeCoverage {
 public:
  // A move from a block (its offset and size) to the next block's offset, or kElsewhere: a
  // block outside the image (a stub, the end of a call), or none. A block ran as often as it was
  // left.
  struct Move {
    uint32_t offset, size, to;
    auto operator<=>(const Move &) const = default;
  };
  static constexpr uint32_t kElsewhere = UINT32_MAX;
  struct MoveHash {
    size_t operator()(const Move &m) const {
      return ((uint64_t{m.offset} << 16 | m.size) * 0x9E3779B97F4A7C15ull) ^ m.to;
    }
  };
  struct Image {
    std::unordered_map<Move, uint64_t, MoveHash> moves;
  };

  // A processor's log of the image loaded at [base, base + size); blocks outside it (the stubs)
  // are left out.
  void AddLog(const std::string &image, uint64_t base, uint64_t size,
              const Emulator::BlockLog &log);
  void Add(const CodeCoverage &other);
  const std::map<std::string, Image> &Images() const { return images_; }

  // As JSON, for workers to hand their counts over; FromJson throws std::runtime_error for
  // anything else than what Json writes.
  nlohmann::json Json() const;
  static CodeCoverage FromJson(const nlohmann::json &json);

 private:
  std::map<std::string, Image> images_;
};

// An image as coverage maps it: its instructions and its line table.
struct CoverageImage {
  std::string name;
  std::vector<CodeInstruction> code;
  LineTable lines;
};

// The images of a folder with the line tables `make images` wrote beside them; digests: each
// image file's SHA-256 by its file name ("BoardDetectPei.efi"), which its line table must name.
// Throws std::runtime_error naming what is missing or wrong.
std::vector<CoverageImage> LoadCoverageImages(const FirmwareImages &images,
                                              const std::string &folder,
                                              const std::map<std::string, std::string> &digests);

// The lcov tracefile (TN, SF, FN/FNDA, DA, BRDA, LF/LH, end_of_record), source paths relative to
// the tree, files in path order.
std::string LcovTracefile(const CodeCoverage &coverage, const std::vector<CoverageImage> &images,
                          const std::string &test_name);

}  // namespace sim::cpu
