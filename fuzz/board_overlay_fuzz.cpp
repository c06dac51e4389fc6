// Board-file overlays and --set values over fuzzed text: a board file that starts from the
// default board (or from nothing), then values set at dotted keys as --set gives them. Reading
// either accepts a board or throws BoardFileError naming the file or option, and nothing else
// escapes. An accepted board reads the same every time, and setting a key to the value it
// already has changes nothing.
//
// Input: options byte (bit 0: the overlay starts with base = "default"), then the overlay's text
// and the --set assignments, separated by zero bytes (at most eight assignments).
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_support.h"
#include "sim/boardfile/board_document.h"
#include "sim/boardfile/board_file.h"

namespace {

// A directory that does not exist: any other base the overlay names cannot be read.
constexpr const char *kSource = "/nonexistent/fuzz/overlay.toml";

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size == 0) return 0;
  std::string overlay = (data[0] & 1) != 0 ? "base = \"default\"\n" : "";
  std::vector<std::string> settings;
  std::string rest(reinterpret_cast<const char *>(data + 1), size - 1);
  size_t cut = rest.find('\0');
  overlay += rest.substr(0, cut);
  while (cut != std::string::npos && settings.size() < 8) {
    size_t next = rest.find('\0', cut + 1);
    settings.push_back(rest.substr(cut + 1, next == std::string::npos ? next : next - cut - 1));
    cut = next;
  }

  sim::BoardConfig config;
  try {
    sim::BoardDocument doc = sim::BoardDocument::Parse(overlay, kSource);
    for (const std::string &setting : settings) doc.Assign(setting);
    config = doc.Build();
    fuzz::Check(doc.Build() == config, "the same board read twice reads differently");
    // Setting max_boots to what it is already changes nothing.
    doc.Set("board.max_boots", std::to_string(config.max_boots), "--set again");
    sim::BoardConfig again = doc.Build();
    again.settings = config.settings;
    fuzz::Check(again == config, "a value set to what it was changed the board");
  } catch (const sim::BoardFileError &e) {
    fuzz::Check(!e.file.empty() && !e.message.empty(), "an error without its file or reason");
  }
  return 0;
}
