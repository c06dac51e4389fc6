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
  while (!text.empty()) {
    unsigned char c = static_cast<unsigned char>(text[0]);
    size_t length = Utf8SequenceLength(text);
    bool control = c < 0x20 ? c != '\n' && c != '\t' : c == 0x7F;
    if (length == 0 || control) {
      static const char kHex[] = "0123456789ABCDEF";
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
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
