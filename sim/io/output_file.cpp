#include "sim/io/output_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>

namespace sim {

namespace {

// The reason of the last failed call, or a plain one when the stream library kept none.
std::string LastReason() {
  return errno != 0 ? std::strerror(errno) : "the write failed";
}

}  // namespace

OutputFileError::OutputFileError(const std::string &path, const std::string &reason)
    : std::runtime_error(path + ": cannot be written: " + reason) {}

void WriteOutputFile(const std::string &path, std::string_view text) {
  errno = 0;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  if (!out) throw OutputFileError(path, LastReason());
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  CloseOutputFile(out, path);
}

void CloseOutputFile(std::ofstream &out, const std::string &path) {
  out.flush();
  if (out) out.close();
  if (!out) throw OutputFileError(path, LastReason());
}

void FlushStandardOutput() {
  // Left as the failed write left it: the report may have been lost long before this flush.
  std::cout.flush();
  bool lost = !std::cout;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) lost = true;
  if (lost) throw OutputFileError("standard output", LastReason());
}

}  // namespace sim
