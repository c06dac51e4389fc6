// The linker's map of an image (lld-link /lldmap): which function or datum lies where, and the
// object it came from. The runner finds the hardware layer's functions here, and names the
// function of an address in a finding.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace sim::cpu {

struct MapPiece {
  uint32_t rva = 0;
  uint32_t size = 0;
  std::string output_section;  // ".text", ".rdata", ...
  std::string object;          // the object file's name, without its folders
  std::string symbol;          // the first symbol defined in it, as the map spells it
  unsigned line = 0;           // where the map names it
};

class LinkMap {
 public:
  // Parses the text of a map; throws std::runtime_error, naming the map and the line, at a line
  // that is not one of a map, and when it holds no section at all.
  LinkMap(const std::string &text, std::string name);
  static LinkMap FromFile(const std::string &path);

  // Pieces with content, in address order.
  const std::vector<MapPiece> &Pieces() const { return pieces_; }
  // The piece holding rva, or nullptr.
  const MapPiece *PieceAt(uint32_t rva) const;
  // The code piece whose symbol names the function `name` ("hw::ReadMsr", "BoardDetectPeiEntry"),
  // or nullptr.
  const MapPiece *Function(const std::string &name) const;
  // Throws std::runtime_error, naming the line, when a piece lies outside the image's
  // image_size bytes: nothing may then read the image where the map points.
  void CheckWithin(uint32_t image_size) const;

 private:
  std::string name_;
  std::vector<MapPiece> pieces_;
};

// "unsigned __int64 __cdecl hw::ReadMsr(unsigned int)" -> "hw::ReadMsr"; "_Entry" -> "Entry".
std::string FunctionName(const std::string &symbol);

}  // namespace sim::cpu
