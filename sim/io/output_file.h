// Reports, logs, traces, shards and stored reports: every write, flush and close is checked, so
// that an output lost to a full disk or a closed pipe ends the run with its own exit status
// instead of exit 0. A file is written whole or not at all: the text goes to a temporary file in
// the same folder, is flushed to the disk and renamed over the old file, so a kill at any moment
// leaves the old file or the new one, and two writers at once leave one of the two whole.
#pragma once

#include <fstream>
#include <memory>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

// An output that could not be written; what() is "<path>: cannot be written: <reason>".
class OutputFileError : public std::runtime_error {
 public:
  OutputFileError(const std::string &path, const std::string &reason);
};

// A file the caller writes into as it goes (Stream), replacing the file at path only when
// Commit succeeds. A path that names no regular file (a device, a FIFO, /dev/stdout) is written
// in place: there is no old file to keep. A symbolic link is followed, and the file it names is
// replaced. Without Commit (an exception on the way) the temporary file is removed and the old
// file stays as it was.
class OutputFile {
 public:
  // Throws OutputFileError when the temporary file cannot be made.
  explicit OutputFile(std::string path);
  ~OutputFile();
  OutputFile(const OutputFile &) = delete;
  OutputFile &operator=(const OutputFile &) = delete;

  std::ostream &Stream() { return out_; }
  // Flushes, syncs and closes the file and puts it in place; throws OutputFileError when any
  // write, the flush, the sync, the close or the rename failed.
  void Commit();

 private:
  std::string path_;       // as given, for messages
  std::string target_;     // the file replaced
  std::string temporary_;  // "" when written in place
  std::ofstream out_;
  bool committed_ = false;
};

// Writes the whole text to path, replacing what was there, whole or not at all.
void WriteOutputFile(const std::string &path, std::string_view text);

// Flushes standard output; throws OutputFileError when anything written to it was lost.
void FlushStandardOutput();

// Text for a terminal or a text file, whatever bytes firmware memory, an image, a map or a board
// file put into it: line ends and tabs stay, UTF-8 stays, any other control character and any
// byte that is not UTF-8 becomes \xNN.
std::string PrintableText(std::string_view text);

}  // namespace sim
