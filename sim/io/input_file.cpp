#include "sim/io/input_file.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <utility>

namespace sim {

namespace {

// What a file that is not a regular file is, for the message.
const char *KindOf(mode_t mode) {
  if (S_ISDIR(mode)) return "a directory";
  if (S_ISFIFO(mode)) return "a FIFO";
  if (S_ISCHR(mode) || S_ISBLK(mode)) return "a device";
  if (S_ISSOCK(mode)) return "a socket";
  return "a special file";
}

// Closes the descriptor when the read is over, whichever way it ends.
struct Descriptor {
  int fd;
  ~Descriptor() {
    if (fd > 2) ::close(fd);
  }
};

InputFileError TooLarge(const std::string &path, const InputFileRules &rules) {
  return InputFileError(path, fmt::format("is larger than {} KiB, the limit for {}",
                                          rules.max_bytes / 1024, rules.what));
}

std::string ReadAll(int fd, const std::string &path, const InputFileRules &rules) {
  std::string text;
  char buffer[65536];
  // One byte past the limit tells a file at the limit from a larger one.
  while (text.size() <= rules.max_bytes) {
    ssize_t got = ::read(fd, buffer, sizeof buffer);
    if (got < 0 && errno == EINTR) continue;
    if (got < 0)
      throw InputFileError(path, fmt::format("cannot be read: {}", std::strerror(errno)));
    if (got == 0) break;
    text.append(buffer, static_cast<size_t>(got));
  }
  // A file that grew while it was read is still cut at the limit.
  if (text.size() > rules.max_bytes) throw TooLarge(path, rules);
  if (text.empty() && !rules.allow_empty) throw InputFileError(path, "is empty");
  return text;
}

}  // namespace

InputFileError::InputFileError(std::string path, std::string reason)
    : std::runtime_error(path + ": " + reason),
      path_(std::move(path)),
      reason_(std::move(reason)) {}

std::string ReadInputFile(const std::string &path, const InputFileRules &rules) {
  // O_NONBLOCK: opening a FIFO for reading would otherwise wait for a writer. The type is checked
  // on the open descriptor, so the file cannot be swapped between the check and the read.
  Descriptor file{::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY)};
  if (file.fd < 0)
    throw InputFileError(path, fmt::format("cannot be read: {}", std::strerror(errno)));
  struct stat status {};
  if (::fstat(file.fd, &status) != 0)
    throw InputFileError(path, fmt::format("cannot be read: {}", std::strerror(errno)));
  if (!S_ISREG(status.st_mode))
    throw InputFileError(path, fmt::format("is {}, not {}", KindOf(status.st_mode), rules.what));
  // Refused from its size, before a byte of it is read.
  if (static_cast<uint64_t>(status.st_size) > rules.max_bytes) throw TooLarge(path, rules);
  return ReadAll(file.fd, path, rules);
}

}  // namespace sim
