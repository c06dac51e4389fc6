#include "sim/cpu/link_map.h"

#include <algorithm>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

namespace sim::cpu {

namespace {

// Address, size and alignment in the first columns; the indentation of the rest says whether
// the line is an output section, an input section ("object:(section)") or a symbol.
const std::regex kLine(R"(^([0-9a-f]+) ([0-9a-f]+) +(\d+) (.*)$)");
const std::regex kInput(R"(^(.*):\((.*)\)$)");

}  // namespace

std::string FunctionName(const std::string &symbol) {
  std::string s = symbol;
  const std::string anonymous = "`anonymous namespace'::";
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
  std::istringstream in(text);
  std::string line, output;
  MapPiece *last = nullptr;
  std::getline(in, line);  // column titles
  while (std::getline(in, line)) {
    std::smatch m;
    if (!std::regex_match(line, m, kLine)) continue;
    std::string rest = m[4];
    size_t indent = rest.find_first_not_of(' ');
    if (indent == std::string::npos) continue;
    std::string body = rest.substr(indent);
    uint32_t address = static_cast<uint32_t>(std::stoul(m[1], nullptr, 16));
    uint32_t size = static_cast<uint32_t>(std::stoul(m[2], nullptr, 16));
    if (indent == 0) {
      output = body;
      last = nullptr;
    } else if (indent <= 8) {
      std::smatch input;
      last = nullptr;
      if (size == 0 || !std::regex_match(body, input, kInput)) continue;
      std::string object = input[1];
      size_t slash = object.rfind('/');
      pieces_.push_back({address, size, output,
                         slash == std::string::npos ? object : object.substr(slash + 1), ""});
      last = &pieces_.back();
    } else if (last && last->symbol.empty()) {
      last->symbol = body;
    }
  }
  if (pieces_.empty()) throw std::runtime_error(name_ + ": no section in the linker map");
  std::sort(pieces_.begin(), pieces_.end(),
            [](const MapPiece &a, const MapPiece &b) { return a.rva < b.rva; });
}

LinkMap LinkMap::FromFile(const std::string &path) {
  std::ifstream in(path);
  if (!in) throw std::runtime_error("cannot read the linker map " + path);
  std::stringstream text;
  text << in.rdbuf();
  return LinkMap(text.str(), path);
}

const MapPiece *LinkMap::PieceAt(uint32_t rva) const {
  auto it = std::upper_bound(pieces_.begin(), pieces_.end(), rva,
                             [](uint32_t a, const MapPiece &p) { return a < p.rva; });
  if (it == pieces_.begin()) return nullptr;
  --it;
  return rva - it->rva < it->size ? &*it : nullptr;
}

const MapPiece *LinkMap::Function(const std::string &name) const {
  for (const auto &p : pieces_)
    if (p.output_section == ".text" && FunctionName(p.symbol) == name) return &p;
  return nullptr;
}

}  // namespace sim::cpu
