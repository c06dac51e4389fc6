#include "sim/io/output_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>

#include "sim/io/hex_text.h"

namespace sim {

namespace {

// The reason of the last failed call, or a plain one when the stream library kept none.
std::string LastReason() {
  return errno != 0 ? std::strerror(errno) : "the write failed";
}

// The mode a new file gets: what the old file had, else what the umask leaves of rw-rw-rw-.
mode_t ModeFor(const struct stat *old) {
  if (old) return old->st_mode & 07777;
  mode_t mask = ::umask(0);
  ::umask(mask);
  return 0666 & ~mask;
}

}  // namespace

OutputFileError::OutputFileError(const std::string &path, const std::string &reason)
    : std::runtime_error(path + ": cannot be written: " + reason) {}

OutputFile::OutputFile(std::string path) : path_(std::move(path)), target_(path_) {
  errno = 0;
  struct stat status {};
  bool exists = ::stat(path_.c_str(), &status) == 0;
  if (exists && !S_ISREG(status.st_mode)) {
    // A device, a FIFO, a terminal: written in place, as there is no old file to keep.
    out_.open(path_, std::ios::binary);
    if (!out_) throw OutputFileError(path_, LastReason());
    return;
  }
  // The file a symbolic link names is the one replaced, in its own folder.
  if (exists) {
    std::unique_ptr<char, decltype(&std::free)> real(::realpath(path_.c_str(), nullptr),
                                                     &std::free);
    if (real) target_ = real.get();
  }
  std::string::size_type slash = target_.rfind('/');
  std::string folder = slash == std::string::npos ? "" : target_.substr(0, slash + 1);
  std::string name = slash == std::string::npos ? target_ : target_.substr(slash + 1);
  std::string pattern = folder + "." + name + ".XXXXXX";
  int fd = ::mkstemp(pattern.data());
  if (fd < 0) throw OutputFileError(path_, LastReason());
  temporary_ = pattern;
  bool ok = ::fchmod(fd, ModeFor(exists ? &status : nullptr)) == 0;
  ok = ::close(fd) == 0 && ok;
  if (ok) out_.open(temporary_, std::ios::binary | std::ios::trunc);
  if (!ok || !out_) {
    std::string reason = LastReason();
    ::unlink(temporary_.c_str());
    throw OutputFileError(path_, reason);
  }
}

OutputFile::~OutputFile() {
  if (committed_ || temporary_.empty()) return;
  out_.close();
  ::unlink(temporary_.c_str());
}

void OutputFile::Commit() {
  // errno as the failed write left it, if one did: the reason the message gives.
  out_.flush();
  if (out_) out_.close();
  if (!out_) throw OutputFileError(path_, LastReason());
  committed_ = true;
  if (temporary_.empty()) return;
  // On the disk before it takes the old file's place: a crash of the machine leaves the old
  // file, not an empty new one.
  int fd = ::open(temporary_.c_str(), O_WRONLY | O_CLOEXEC);
  bool synced = fd >= 0 && ::fsync(fd) == 0;
  if (fd >= 0) synced = ::close(fd) == 0 && synced;
  if (!synced || ::rename(temporary_.c_str(), target_.c_str()) != 0) {
    std::string reason = LastReason();
    ::unlink(temporary_.c_str());
    throw OutputFileError(path_, reason);
  }
}

void WriteOutputFile(const std::string &path, std::string_view text) {
  OutputFile file(path);
  file.Stream().write(text.data(), static_cast<std::streamsize>(text.size()));
  file.Commit();
}

namespace {

// The length of the UTF-8 sequence that starts text, or 0 when it does not start with one (a
// stray continuation byte, a sequence cut short, an overlong form, a surrogate or a code point
// past U+10FFFF).
size_t Utf8SequenceLength(std::string_view text) {
  auto byte = [&](size_t i) { return static_cast<unsigned char>(text[i]); };
  unsigned char lead = byte(0);
  size_t length = lead < 0x80                    ? 1
                  : lead >= 0xC2 && lead <= 0xDF ? 2
                  : lead >= 0xE0 && lead <= 0xEF ? 3
                  : lead >= 0xF0 && lead <= 0xF4 ? 4
                                                 : 0;
  if (length == 0 || length > text.size()) return 0;
  for (size_t i = 1; i < length; ++i)
    if ((byte(i) & 0xC0) != 0x80) return 0;
  if (length == 3 && ((lead == 0xE0 && byte(1) < 0xA0) || (lead == 0xED && byte(1) >= 0xA0)))
    return 0;
  if (length == 4 && ((lead == 0xF0 && byte(1) < 0x90) || (lead == 0xF4 && byte(1) >= 0x90)))
    return 0;
  return length;
}

}  // namespace

std::string PrintableText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  auto plain = [](unsigned char c) { return (c >= 0x20 && c < 0x7F) || c == '\n' || c == '\t'; };
  while (!text.empty()) {
    // Printable ASCII, most of any text, goes over in runs.
    size_t run = 0;
    while (run < text.size() && plain(static_cast<unsigned char>(text[run]))) ++run;
    out.append(text.substr(0, run));
    text.remove_prefix(run);
    if (text.empty()) break;
    unsigned char c = static_cast<unsigned char>(text[0]);
    size_t length = Utf8SequenceLength(text);
    bool control = c < 0x20 ? c != '\n' && c != '\t' : c == 0x7F;
    if (length == 0 || control) {
      out += "\\x";
      AppendHex(out, c, 2, true);
      length = 1;
    } else {
      out.append(text.substr(0, length));
    }
    text.remove_prefix(length);
  }
  return out;
}

void FlushStandardOutput() {
  // Left as the failed write left it: the report may have been lost long before this flush.
  std::cout.flush();
  bool lost = !std::cout;
  if (std::fflush(stdout) != 0 || std::ferror(stdout)) lost = true;
  if (lost) throw OutputFileError("standard output", LastReason());
}

}  // namespace sim
