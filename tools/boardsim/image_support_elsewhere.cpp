// boardsim's side of the images: a run that needs them becomes boardsim-images, the same tool
// linked with the emulator and disassembler, with the same command line.
#include <fmt/format.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <vector>

#include "tools/boardsim/image_support.h"

namespace boardsim {

namespace {

// This program's file with "-images" after its name: boardsim-images beside boardsim,
// boardsim-debug-images beside boardsim-debug.
std::string ImagesProgram() {
  std::error_code error;
  std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
  if (error) return "";
  return (self.parent_path() / (self.filename().string() + "-images")).string();
}

[[noreturn]] void BecomeImagesProgram() {
  std::string program = ImagesProgram();
  std::vector<char *> argv;
  for (std::string &a : g_arguments) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::fflush(nullptr);  // nothing buffered is lost or written twice
  if (!program.empty()) execv(program.c_str(), argv.data());
  fmt::print(stderr,
             "boardsim: --images: {} runs the images, and it cannot be started: {} (it is built "
             "beside boardsim)\n",
             program.empty() ? std::string("boardsim-images") : program, strerror(errno));
  std::fflush(stderr);
  _exit(2);
}

}  // namespace

LoadedImages LoadImages(const std::string &, bool, const GdbRequest &) { BecomeImagesProgram(); }
void FinishGdb(const LoadedImages &, int) {}
std::optional<WorkerCounts> ImageCoverageCounts(const LoadedImages &) { return std::nullopt; }
std::string ImageCoverageTracefile(const LoadedImages &) { BecomeImagesProgram(); }

}  // namespace boardsim
