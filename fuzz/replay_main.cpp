// Replays fuzz inputs without libFuzzer: every file of the directories (or the files) named on
// the command line goes through LLVMFuzzerTestOneInput in name order, then once more in the
// opposite order. A target reports a broken property by aborting, so reaching the end means every
// input passed; and each input must have done the same both times (fuzz::TakeOutcome), after
// other inputs than the first time: no input may see what another left behind.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz_support.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size);

namespace {

std::vector<std::filesystem::path> InputsOf(const std::filesystem::path &path) {
  std::vector<std::filesystem::path> inputs;
  if (std::filesystem::is_directory(path)) {
    for (const auto &entry : std::filesystem::directory_iterator(path))
      if (entry.is_regular_file()) inputs.push_back(entry.path());
    std::sort(inputs.begin(), inputs.end());
  } else if (std::filesystem::is_regular_file(path)) {
    inputs.push_back(path);
  }
  return inputs;
}

std::vector<uint8_t> Read(const std::filesystem::path &input) {
  std::ifstream file(input, std::ios::binary);
  return std::vector<uint8_t>((std::istreambuf_iterator<char>(file)),
                              std::istreambuf_iterator<char>());
}

// Runs one input and gives what its boards did.
uint64_t Replay(const std::vector<uint8_t> &bytes) {
  // A fresh heap copy of exactly the input's size, as libFuzzer passes it, so that a read past
  // the end is caught here too.
  std::vector<uint8_t> copy(bytes);
  fuzz::TakeOutcome();
  LLVMFuzzerTestOneInput(copy.empty() ? nullptr : copy.data(), copy.size());
  return fuzz::TakeOutcome();
}

}  // namespace

int main(int argc, char **argv) {
  std::vector<std::filesystem::path> inputs;
  for (int i = 1; i < argc; ++i) {
    std::vector<std::filesystem::path> found = InputsOf(argv[i]);
    if (found.empty()) {
      std::fprintf(stderr, "no inputs in %s\n", argv[i]);
      return 1;
    }
    inputs.insert(inputs.end(), found.begin(), found.end());
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: %s DIRECTORY|FILE...\n", argv[0]);
    return 1;
  }
  std::vector<uint64_t> outcomes;
  for (const auto &input : inputs) outcomes.push_back(Replay(Read(input)));
  int different = 0;
  for (size_t i = inputs.size(); i-- > 0;) {
    if (Replay(Read(inputs[i])) == outcomes[i]) continue;
    std::fprintf(stderr, "%s: another outcome when run after other inputs\n",
                 inputs[i].string().c_str());
    ++different;
  }
  if (different != 0) return 1;
  std::printf("%zu inputs replayed twice, each with the same outcome\n", inputs.size());
  return 0;
}
