// Reports, logs, traces, shards and stored reports: every write, flush and close is checked, so
// that an output lost to a full disk or a closed pipe ends the run with its own exit status
// instead of exit 0.
#pragma once

#include <fstream>
#include <stdexcept>
#include <string>
#include <string_view>

namespace sim {

// An output that could not be written; what() is "<path>: cannot be written: <reason>".
class OutputFileError : public std::runtime_error {
 public:
  OutputFileError(const std::string &path, const std::string &reason);
};

// Writes the whole text to path, replacing what was there.
void WriteOutputFile(const std::string &path, std::string_view text);

// Closes a stream the caller wrote into as it went, and throws OutputFileError when any write,
// the flush or the close failed.
void CloseOutputFile(std::ofstream &out, const std::string &path);

// Flushes standard output; throws OutputFileError when anything written to it was lost.
void FlushStandardOutput();

// Text for a terminal or a text file, whatever bytes firmware memory, an image, a map or a board
// file put into it: line ends and tabs stay, UTF-8 stays, any other control character and any
// byte that is not UTF-8 becomes \xNN.
std::string PrintableText(std::string_view text);

}  // namespace sim
