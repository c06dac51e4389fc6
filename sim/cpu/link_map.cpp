/*
 * Splits the text of a linker map into pieces sorted by address, then answers lookups by address
 * and by function name. The constructor reads the text once, line by line through ParseLine,
 * carrying the current output section and the latest piece along, since a line's meaning depends
 * on those above it. The final sort is what PieceAt's binary search rests on. Parsing knows
 * nothing of the image's size, so CheckWithin has to be called before a piece's address is used to
 * read the image.
 */
#include "sim/cpu/link_map.h"

#include <fmt/format.h>

#include <algorithm>
#include <charconv>
#include <optional>
#include <stdexcept>
#include <string_view>

#include "sim/io/input_file.h"

namespace sim::cpu {

namespace {

// Larger than any map of an image that fits its flash room, by far.
constexpr size_t kMaxLinkMapBytes = 16u << 20;

// One line of the map: address, size and alignment in the first columns, then the name, whose
// indentation says whether it is an output section (none), an input section ("object:(section)")
// or a symbol.
struct MapLine {
  uint32_t address = 0;
  uint32_t size = 0;
  size_t indent = 0;
  // Points into the text being parsed, so it must be copied to outlive that text.
  std::string_view name;
};

// A hexadecimal column of at most eight digits followed by `next`; advances past both.
std::optional<uint32_t> HexColumn(std::string_view &rest, char next) {
  size_t end = rest.find(next);
  // More than eight digits would not fit 32 bits. On any failure `rest` stays as it was.
  if (end == 0 || end == std::string_view::npos || end > 8) return std::nullopt;
  uint32_t value = 0;
  auto [stop, error] = std::from_chars(rest.data(), rest.data() + end, value, 16);
  if (error != std::errc() || stop != rest.data() + end) return std::nullopt;
  rest.remove_prefix(end + 1);
  return value;
}

std::optional<MapLine> ParseLine(std::string_view line) {
  MapLine out;
  auto address = HexColumn(line, ' ');
  if (!address) return std::nullopt;
  auto size = HexColumn(line, ' ');
  if (!size) return std::nullopt;
  size_t digits = line.find_first_not_of(' ');
  if (digits == std::string_view::npos) return std::nullopt;
  line.remove_prefix(digits);
  size_t space = line.find(' ');
  if (space == 0 || space == std::string_view::npos ||
      line.substr(0, space).find_first_not_of("0123456789") != std::string_view::npos)
    return std::nullopt;
  // Takes exactly one space after the alignment, so the spaces left are the indentation: nine
  // spaces between "16" and the name give indent 8.
  line.remove_prefix(space + 1);
  out.indent = line.find_first_not_of(' ');
  if (out.indent == std::string_view::npos) return std::nullopt;
  out.address = *address;
  out.size = *size;
  out.name = line.substr(out.indent);
  return out;
}

}  // namespace

std::string FunctionName(const std::string &symbol) {
  std::string s = symbol;
  const std::string anonymous = "`anonymous namespace'::";
  // Must come before the search for a space: the marker holds one itself, and the cut below would
  // otherwise leave "namespace'::" in the name.
  for (size_t at; (at = s.find(anonymous)) != std::string::npos;) s.erase(at, anonymous.size());
  size_t paren = s.find('(');
  if (paren != std::string::npos) {
    s.erase(paren);
    size_t space = s.rfind(' ');
    if (space != std::string::npos) s.erase(0, space + 1);
    return s;
  }
  if (!s.empty() && s[0] == '_') s.erase(0, 1);  // IA-32 C names
  return s;
}

LinkMap::LinkMap(const std::string &text, std::string name) : name_(std::move(name)) {
  std::string_view rest = text;
  std::string output;
  MapPiece *last = nullptr;
  // Counts blank lines and the titles too, so that messages and MapPiece::line agree with the
  // file.
  for (size_t number = 1; !rest.empty(); ++number) {
    size_t end = rest.find('\n');
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end + 1);
    if (number == 1 || line.empty()) continue;  // column titles
    std::optional<MapLine> m = ParseLine(line);
    if (!m)
      throw std::runtime_error(fmt::format(
          "{}:{}: not a line of a linker map (address, size, alignment, name)", name_, number));
    if (m->indent == 0) {
      output = m->name;
      last = nullptr;
    } else if (m->indent <= 8) {
      // An input section: "object:(section)", its object named without its folders.
      last = nullptr;
      size_t open = m->name.rfind(":(");
      // A skipped line leaves `last` null, so the symbols below it attach to no piece.
      if (m->size == 0 || open == std::string_view::npos || m->name.back() != ')') continue;
      std::string_view object = m->name.substr(0, open);
      size_t slash = object.rfind('/');
      if (slash != std::string_view::npos) object.remove_prefix(slash + 1);
      pieces_.push_back({m->address, m->size, output, std::string(object), "", unsigned(number)});
      // The pointer stays good although pieces_ may reallocate: `last` is reset before the next
      // push_back.
      last = &pieces_.back();
    } else if (last && last->symbol.empty()) {
      // Only the first symbol is kept, so Function cannot find one that comes later in the same
      // piece.
      last->symbol = m->name;
    }
  }
  if (pieces_.empty()) throw std::runtime_error(name_ + ": no section in the linker map");
  std::sort(pieces_.begin(), pieces_.end(),
            [](const MapPiece &a, const MapPiece &b) { return a.rva < b.rva; });
}

LinkMap LinkMap::FromFile(const std::string &path) {
  return LinkMap(ReadInputFile(path, {.what = "a linker map", .max_bytes = kMaxLinkMapBytes}),
                 path);
}

const MapPiece *LinkMap::PieceAt(uint32_t rva) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), rva,
                             [](uint32_t a, const MapPiece &p) { return a < p.rva; });
  if (it == pieces_.begin()) return nullptr;
  --it;
  // For a piece at 0x1000 of 0x20 bytes, 0x101F is inside and 0x1020 is not. Subtracting avoids
  // the overflow that rva + size could have.
  return rva - it->rva < it->size ? &*it : nullptr;
}

void LinkMap::CheckWithin(uint32_t image_size) const {
  for (const MapPiece &p : pieces_)
    if (p.rva > image_size || p.size > image_size - p.rva)
      throw std::runtime_error(
          fmt::format("{}:{}: {} bytes at 0x{:X} lie outside the image (0x{:X} bytes)", name_,
                      p.line, p.size, p.rva, image_size));
}

const MapPiece *LinkMap::Function(const std::string &name) const {
  // Overloads share a name once their arguments are cut off; the first in address order is
  // returned.
  for (const auto &p : pieces_)
    if (p.output_section == ".text" && FunctionName(p.symbol) == name) return &p;
  return nullptr;
}

}  // namespace sim::cpu
