// The source line of every code byte of an image, as `make images` writes it beside the image
// (<name>.lines.json, read from the debug twin's DWARF): runs of bytes with their file, line and
// function. What --coverage maps the instructions the images ran through.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace sim::cpu {

class LineTable {
 public:
  struct Function {
    std::string name;  // unmangled, with its parameter types
    uint32_t rva = 0;  // its first instruction
    std::optional<size_t> file;
    uint32_t line = 0;  // where it is declared
  };
  struct Place {
    size_t file;
    uint32_t line;
    std::optional<size_t> function;
  };

  // Reads and checks the table; throws std::runtime_error naming the file and what is wrong
  // (also when it was made for another image than the one whose SHA-256 is given).
  static LineTable FromFile(const std::string &path, const std::string &image_sha256);

  // The line the byte at rva belongs to; nullopt where the table has none.
  std::optional<Place> At(uint32_t rva) const;
  const std::vector<std::string> &Files() const { return files_; }
  const std::vector<Function> &Functions() const { return functions_; }

 private:
  struct Range {
    uint32_t begin, end;
    Place place;
  };
  std::vector<std::string> files_;
  std::vector<Function> functions_;
  std::vector<Range> ranges_;  // sorted, apart
};

}  // namespace sim::cpu
