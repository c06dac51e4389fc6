// Sweep shards as `--merge` reads them: any text, cut into up to four files at each NUL byte.
// Each is read as a shard file is (refused when it is not JSON or nests too deep); the merge
// refuses shards that are not of one sweep, that miss a point or repeat one, or that claim
// counts the sweep does not have, before it sizes anything from what they say.
//
// Must hold: a merged summary lists every point of its sweep exactly once, in groups whose
// counts add up to the sweep's boards, and it can be shown as text.
#include <cstdint>
#include <cstdlib>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "sim/io/json_file.h"
#include "tools/boardsim/sweep.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  std::string text(reinterpret_cast<const char *>(data), size);
  std::vector<nlohmann::json> shards;
  try {
    size_t start = 0;
    while (shards.size() < 4) {
      size_t end = text.find('\0', start);
      shards.push_back(sim::ParseJsonText(text.substr(start, end - start), "fuzzed.json",
                                          "a sweep shard"));
      if (end == std::string::npos) break;
      start = end + 1;
    }
  } catch (const sim::InputFileError &) {
    return 0;
  }
  nlohmann::json merged;
  try {
    merged = boardsim::MergeSweeps(shards);
  } catch (const boardsim::SweepError &) {
    return 0;
  }
  uint64_t boards = merged["boards"].get<uint64_t>();
  uint64_t counted = 0;
  std::set<nlohmann::json> points;
  for (const auto &group : merged["outcomes"]) {
    counted += group["boards"].get<uint64_t>();
    if (group["points"].size() != group["boards"].get<uint64_t>()) std::abort();
    for (const auto &point : group["points"])
      if (!points.insert(point).second) std::abort();
  }
  if (counted != boards || points.size() != boards) std::abort();
  boardsim::RenderSweep(merged);
  return 0;
}
