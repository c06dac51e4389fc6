// Board files over fuzzed text: ParseBoardText accepts a board or throws BoardFileError, and
// nothing else escapes it. An accepted board is then booted once (max_boots 1): whatever a board
// file says, the virtual board and the driver must come through the boot without a crash.
#include <cstdint>
#include <string>

#include "fuzz_support.h"
#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  sim::BoardConfig config;
  try {
    config = sim::ParseBoardText(text, "fuzz.toml");
  } catch (const sim::BoardFileError &) {
    return 0;  // a broken board file is refused with its file, line and key
  }
  config.max_boots = 1;
  sim::RunOptions quick;
  quick.trace = false;
  sim::RunResult result = sim::RunBoard(config, quick);
  fuzz::Check(result.report["boots"].size() == 1, "one boot with max_boots 1");
  fuzz::NoteOutcome(result.report["boots"][0]["virtual_time_ns"].get<uint64_t>());
  fuzz::NoteOutcome(result.steps.front());
  return 0;
}
