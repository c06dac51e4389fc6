/*
 * Collects which blocks of the firmware images ran and turns the counts into an lcov tracefile.
 * AddLog reduces a processor's log to moves between blocks, as offsets from the image base, so
 * that counts from different load addresses add up; Add merges them and Json and FromJson carry
 * them between processes. LoadCoverageImages supplies the decoded code and line tables.
 * LcovTracefile then has AddImage spread each image's moves over its instructions and on to source
 * lines, branches and functions, gathered in one map by source path, and prints that map.
 */
#include "sim/cpu/code_coverage.h"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <set>
#include <stdexcept>

#include "sim/cpu/image_runner.h"

namespace sim::cpu {

namespace {

using nlohmann::json;

// Far above what a sweep of the largest size counts for an image of 20 KiB of code.
constexpr size_t kMaxCountEntries = 1u << 22;

// A negative number would wrap to a huge count in get<uint64_t>, so the sign is checked before the
// range. Fractions are refused too, as they are not integers.
uint64_t CountField(const json &value, uint64_t max) {
  bool whole =
      value.is_number_unsigned() || (value.is_number_integer() && value.get<int64_t>() >= 0);
  if (!whole || value.get<uint64_t>() > max)
    throw std::runtime_error("coverage counts: a number out of range");
  return value.get<uint64_t>();
}

// Every instruction of an image's functions, decoded from a copy loaded at 0.
std::vector<CodeInstruction> CodeOf(const ImageFile &file) {
  // Loaded at 0, an instruction's address equals its offset from the image base, which is what the
  // moves and the line table use.
  std::vector<uint8_t> loaded(file.pe.SizeOfImage());
  file.pe.Load(loaded.data(), 0);
  std::vector<CodeRange> functions;
  // The sum is taken in 64 bits, so a piece near the top of the 32-bit range cannot wrap and pass
  // the size check.
  for (const MapPiece &piece : file.map.Pieces())
    if (piece.output_section == ".text" && piece.rva + uint64_t{piece.size} <= loaded.size())
      functions.push_back({piece.rva, piece.size, piece.symbol});
  return DecodeCode(loaded.data(), 0, functions, file.pe.Is64());
}

// A function as lcov names it: without its parameter list, whose commas lcov's readers take for
// the end of the name (overloads in one file share their record).
std::string PlainName(const std::string &name) {
  // "Foo(int, char)" becomes "Foo". A name that starts with a parenthesis, such as "(anonymous
  // namespace)::Foo()", stays whole, since cutting it would leave nothing.
  size_t open = name.find('(');
  return open == 0 || open == std::string::npos ? name : name.substr(0, open);
}

// One source file's records.
struct FileRecord {
  std::map<uint32_t, uint64_t> lines;  // line -> the most any of its instructions ran
  // One pair for each conditional branch of the line, in code order; the position in the vector
  // becomes the branch number in the tracefile.
  std::map<uint32_t, std::vector<std::pair<uint64_t, uint64_t>>> branches;  // taken, not taken
  std::map<std::string, std::pair<uint32_t, uint64_t>> functions;           // name -> line, runs
};

// With null counts it still enters the image's lines, branches and functions, at 0, so code that
// did not run shows up as uncovered. The code must be in offset order, as index_of searches it by
// halves.
void AddImage(const CodeCoverage::Image *counts, const CoverageImage &image,
              std::map<std::string, FileRecord> &files) {
  const std::vector<CodeInstruction> &code = image.code;
  std::vector<uint64_t> runs(code.size(), 0);
  std::vector<std::pair<uint64_t, uint64_t>> outcomes(code.size(), {0, 0});
  auto index_of = [&](uint32_t offset) {
    return std::lower_bound(code.begin(), code.end(), offset,
                            [](const CodeInstruction &i, uint32_t o) { return i.offset < o; }) -
           code.begin();
  };
  if (counts) {
    // The moves of each block, by block, in offset order.
    std::map<std::pair<uint32_t, uint32_t>, std::vector<std::pair<uint32_t, uint64_t>>> blocks;
    for (const auto &[move, n] : counts->moves)
      blocks[{move.offset, move.size}].push_back({move.to, n});
    for (const auto &[block, moves] : blocks) {
      auto [offset, size] = block;
      uint64_t n = 0;
      // A block ran as often as it was left, so its runs are the sum over its moves.
      for (const auto &move : moves) n += move.second;
      uint32_t after = offset + size;
      size_t first = index_of(offset), last = code.size();
      for (size_t i = first; i < code.size() && code[i].offset < after; ++i) {
        runs[i] += n;
        last = i;
      }
      // No decoded instruction starts inside the block, so there is nothing to count.
      if (last == code.size()) continue;
      const CodeInstruction &end = code[last];
      // False when the last decoded instruction stops short of the block's end or reaches past it;
      // its branch outcome is then not known from the move.
      bool ends_block = end.offset + end.size == after;
      // Take a block at 0x10 of size 0xC, left 3 times for 0x1C and once for 0x14. All its
      // instructions first get 4 runs, then those from 0x14 on lose 1, as the block starting at
      // 0x14 counts them itself. A move to the block's own start is a loop and takes nothing away,
      // and kElsewhere lies past the end, so such a block counts whole.
      for (const auto &[to, times] : moves) {
        // Tested before the fall-through, so a branch whose target is the next instruction counts
        // as taken.
        if (ends_block && end.conditional && to == end.target) {
          outcomes[last].first += times;
        } else if (ends_block && end.conditional && to == after) {
          outcomes[last].second += times;
        } else if (to > offset && to < after && !(ends_block && end.direct && to == end.target)) {
          // Left before `to`: what follows ran in the next block, not in this one.
          for (size_t i = index_of(to); i <= last; ++i) runs[i] -= std::min(runs[i], times);
        }
      }
    }
  }
  // A line's count is how often its code was entered: the runs of each instruction that starts
  // a stretch of the line's code, or that a jump goes to. It adds up over runs as the counts do,
  // and is above 0 wherever the line's code ran from its start or a jump's target.
  const LineTable &lines = image.lines;
  // A jump into the middle of a line's code, such as a loop's back edge, enters the line again
  // without a change of line to show it.
  std::set<uint32_t> targets;
  for (const CodeInstruction &c : code)
    if (c.direct) targets.insert(c.target);
  constexpr uint64_t kNoLine = ~uint64_t{0};
  uint64_t before = kNoLine;  // the file and line of the instruction before, file << 32 | line
  for (size_t i = 0; i < code.size(); ++i) {
    std::optional<LineTable::Place> place = lines.At(code[i].offset);
    // False after a gap between instructions, where the code before cannot have run on into this
    // one.
    bool follows = i > 0 && code[i - 1].offset + code[i - 1].size == code[i].offset;
    uint64_t here = place ? uint64_t{place->file} << 32 | place->line : kNoLine;
    bool entry = !follows || here != before || targets.count(code[i].offset);
    // Updated before the skip below, so code without a line ends the stretch and the next
    // instruction with a line counts as an entry.
    before = here;
    if (!place) continue;
    FileRecord &file = files[lines.Files()[place->file]];
    // The lookup creates the line at 0 even when nothing is added, which lists lines that did not
    // run and gives each branch a line for LcovTracefile to find.
    uint64_t &line = file.lines[place->line];
    if (entry) line += runs[i];
    if (code[i].conditional) file.branches[place->line].push_back(outcomes[i]);
  }
  for (const LineTable::Function &f : lines.Functions()) {
    if (!f.file) continue;
    size_t i = index_of(f.rva);
    // A function ran as often as its first instruction; without an instruction at exactly that
    // offset it counts 0.
    uint64_t n = i < code.size() && code[i].offset == f.rva ? runs[i] : 0;
    // Overloads share the plain name: their runs add up, and the line is that of the last one
    // seen.
    auto &[line, total] = files[lines.Files()[*f.file]].functions[PlainName(f.name)];
    line = f.line;
    total += n;
  }
}

}  // namespace

void CodeCoverage::AddLog(const std::string &image, uint64_t base, uint64_t size,
                          const Emulator::BlockLog &log) {
  Image &into = images_[image];
  auto inside = [&](uint64_t address) { return address >= base && address < base + size; };
  for (const auto &[move, n] : log) {
    // The log packs a block as its address shifted left by 16, with the size in the low 16 bits:
    // 0x7F0012340010 is the block at 0x7F001234 of size 0x10.
    uint64_t address = move.block >> 16;
    if (!inside(address)) continue;
    // Anything outside the image folds into kElsewhere, so the difference that is narrowed to 32
    // bits is an offset within the image.
    uint32_t to = move.to != Emulator::kNowhere && inside(move.to)
                      ? static_cast<uint32_t>(move.to - base)
                      : kElsewhere;
    into.moves[{static_cast<uint32_t>(address - base), static_cast<uint32_t>(move.block & 0xFFFF),
                to}] += n;
  }
}

void CodeCoverage::Add(const CodeCoverage &other) {
  for (const auto &[name, image] : other.images_) {
    Image &into = images_[name];
    for (const auto &[move, n] : image.moves) into.moves[move] += n;
  }
}

json CodeCoverage::Json() const {
  json out = json::object();
  for (const auto &[name, image] : images_) {
    // The moves sit in an unordered map; sorting makes equal counts give equal JSON.
    std::map<Move, uint64_t> sorted(image.moves.begin(), image.moves.end());
    json moves = json::array();
    for (const auto &[move, n] : sorted) moves.push_back({move.offset, move.size, move.to, n});
    out[name] = {{"moves", std::move(moves)}};
  }
  return out;
}

// The input is checked in full, names, shapes and ranges, because its offsets later index the code
// and its size must fit the 16 bits a log gives it.
CodeCoverage CodeCoverage::FromJson(const json &in) {
  CodeCoverage out;
  if (!in.is_object()) throw std::runtime_error("coverage counts: not an object");
  for (const auto &[name, image] : in.items()) {
    if (name != "BoardDetectPei" && name != "BoardPolicyDxe")
      throw std::runtime_error("coverage counts: no image " + name);
    Image &into = out.images_[name];
    // A missing list reads as null, which is not an array and is refused below.
    const json &list = image.value("moves", json());
    if (!list.is_array() || list.size() > kMaxCountEntries)
      throw std::runtime_error("coverage counts: the moves are not a list");
    for (const auto &e : list) {
      if (!e.is_array() || e.size() != 4) throw std::runtime_error("coverage counts: a move");
      // A move listed twice adds up instead of replacing the first.
      into.moves[{static_cast<uint32_t>(CountField(e[0], UINT32_MAX)),
                  static_cast<uint32_t>(CountField(e[1], 0xFFFF)),
                  static_cast<uint32_t>(CountField(e[2], UINT32_MAX))}] +=
          CountField(e[3], UINT64_MAX);
    }
  }
  return out;
}

std::vector<CoverageImage> LoadCoverageImages(const FirmwareImages &images,
                                              const std::string &folder,
                                              const std::map<std::string, std::string> &digests) {
  std::vector<CoverageImage> out;
  for (const ImageFile *file : {&images.Pei(), &images.Dxe()}) {
    // Without a slash, rfind gives npos and adding 1 wraps to 0, so the whole name is kept.
    std::string name = file->pe.Name().substr(file->pe.Name().rfind('/') + 1);
    name = name.substr(0, name.rfind('.'));
    auto digest = digests.find(name + ".efi");
    if (digest == digests.end()) throw std::runtime_error(name + ".efi: no digest to check");
    std::string path = folder + "/" + name + ".lines.json";
    try {
      out.push_back({name, CodeOf(*file), LineTable::FromFile(path, digest->second)});
    } catch (const std::runtime_error &e) {
      throw std::runtime_error(
          fmt::format("{} (make images writes it beside the image)", e.what()));
    }
  }
  return out;
}

std::string LcovTracefile(const CodeCoverage &coverage, const std::vector<CoverageImage> &images,
                          const std::string &test_name) {
  // Shared by all the images, so a source file built into both gets one record with its counts
  // added.
  std::map<std::string, FileRecord> files;
  for (const CoverageImage &image : images) {
    auto counts = coverage.Images().find(image.name);
    AddImage(counts == coverage.Images().end() ? nullptr : &counts->second, image, files);
  }
  std::string out;
  for (const auto &[path, file] : files) {
    out += fmt::format("TN:{}\nSF:{}\n", test_name, path);
    size_t hit_functions = 0;
    for (const auto &[name, f] : file.functions) out += fmt::format("FN:{},{}\n", f.first, name);
    for (const auto &[name, f] : file.functions) {
      out += fmt::format("FNDA:{},{}\n", f.second, name);
      hit_functions += f.second > 0;
    }
    out += fmt::format("FNF:{}\nFNH:{}\n", file.functions.size(), hit_functions);
    size_t branches = 0, hit_branches = 0;
    for (const auto &[line, list] : file.branches) {
      // lcov tells a branch whose line did not run, written "-", from a side that was not chosen
      // though the line ran, written 0.
      bool ran = file.lines.at(line) > 0;
      for (size_t b = 0; b < list.size(); ++b) {
        for (unsigned side = 0; side < 2; ++side) {
          uint64_t n = side == 0 ? list[b].first : list[b].second;
          out += ran ? fmt::format("BRDA:{},{},{},{}\n", line, b, side, n)
                     : fmt::format("BRDA:{},{},{},-\n", line, b, side);
          ++branches;
          hit_branches += ran && n > 0;
        }
      }
    }
    out += fmt::format("BRF:{}\nBRH:{}\n", branches, hit_branches);
    size_t hit_lines = 0;
    for (const auto &[line, n] : file.lines) {
      out += fmt::format("DA:{},{}\n", line, n);
      hit_lines += n > 0;
    }
    out += fmt::format("LF:{}\nLH:{}\nend_of_record\n", file.lines.size(), hit_lines);
  }
  return out;
}

}  // namespace sim::cpu
