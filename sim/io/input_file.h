// Every file the tool reads comes from outside: board files, images, link maps, shards and stored
// reports. They are read whole, with a size limit, and only from regular files: a FIFO or a device
// is refused at once instead of waiting for a writer or reading without end.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>

namespace sim {

// Why an input file cannot be used; what() is "<path>: <reason>".
class InputFileError : public std::runtime_error {
 public:
  InputFileError(std::string path, std::string reason);
  const std::string &path() const { return path_; }
  const std::string &reason() const { return reason_; }

 private:
  std::string path_;
  std::string reason_;
};

struct InputFileRules {
  // What the file is meant to be, for the messages ("a board file", "a linker map").
  const char *what = "an input file";
  size_t max_bytes = 1u << 20;
  bool allow_empty = false;
};

// The whole file; throws InputFileError when it cannot be opened or read, is no regular file, is
// larger than the limit or, unless allowed, empty.
std::string ReadInputFile(const std::string &path, const InputFileRules &rules);

}  // namespace sim
