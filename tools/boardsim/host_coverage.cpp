/*
 * Collects clang profile counters from this process and its workers in a scratch folder, then runs
 * the LLVM tools on them to make one lcov tracefile. The constructor makes the folder and the
 * callbacks in counts_; workers write raw profiles through them and the parent gathers the file
 * names in profiles_. Write adds the parent's own counters, merges all profiles, exports the
 * module folders' lines and shortens the source paths. The destructor removes the folder, so Write
 * has to run while the object lives.
 */
#include "tools/boardsim/host_coverage.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include "sim/io/input_file.h"
#include "sim/io/output_file.h"

// clang's profile runtime, linked only into the instrumented build.
extern "C" {
// Weak references link even without the profile runtime; their addresses are then null, so
// HostCoverageBuilt must be true before one is called.
int __llvm_profile_write_file(void) __attribute__((weak));
void __llvm_profile_set_filename(const char *) __attribute__((weak));
void __llvm_profile_reset_counters(void) __attribute__((weak));
}

extern char **environ;

namespace boardsim {

namespace {

#ifdef BOARDSIM_LLVM_PROFDATA
constexpr const char *kProfdata = BOARDSIM_LLVM_PROFDATA;
constexpr const char *kCov = BOARDSIM_LLVM_COV;
constexpr const char *kSourceRoot = BOARDSIM_SOURCE_ROOT;
#else
constexpr const char *kProfdata = "llvm-profdata-19";
constexpr const char *kCov = "llvm-cov-19";
constexpr const char *kSourceRoot = "";
#endif

// The module folders whose lines the host build counts.
constexpr const char *kModuleFolders[] = {"board_detect_pei", "board_policy_dxe"};

// Runs a program with these arguments, its standard output to `out` ("" keeps ours); throws
// std::runtime_error when it cannot be run or fails.
void RunTool(const std::vector<std::string> &args, const std::string &out) {
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (!out.empty())
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, out.c_str(),
                                     O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::vector<char *> argv;
  // The pointers borrow the strings in args, which outlive the spawn.
  for (const auto &a : args) argv.push_back(const_cast<char *>(a.c_str()));
  argv.push_back(nullptr);
  pid_t pid = 0;
  int error = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (error != 0)
    throw std::runtime_error(fmt::format("--coverage: {} cannot be run: {}", args[0],
                                         std::strerror(error)));
  int status = 0;
  // A signal can interrupt the wait with EINTR; the child is still to be reaped then, so the wait
  // is repeated.
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) throw std::runtime_error("--coverage: waiting for " + args[0] + " failed");
  // A tool ended by a signal has no exit status to read, so WIFEXITED is tested first.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
    throw std::runtime_error(fmt::format("--coverage: {} failed", args[0]));
}

// llvm-cov names each source by its whole path: the tree's part goes.
std::string RelativeToTree(const std::string &tracefile) {
  std::string root = std::string(kSourceRoot) + "/";
  std::istringstream in(tracefile);
  std::string out, line;
  while (std::getline(in, line)) {
    // The 3 skips "SF:" itself. With the root "/tree/" (6 characters), "SF:/tree/a/b.c" is cut
    // from 9 on and becomes "SF:a/b.c".
    if (line.rfind("SF:" + root, 0) == 0) line = "SF:" + line.substr(3 + root.size());
    out += line + "\n";
  }
  return out;
}

}  // namespace

bool HostCoverageBuilt() {
  return __llvm_profile_write_file && __llvm_profile_set_filename &&
         __llvm_profile_reset_counters;
}

HostCoverage::HostCoverage() {
  const char *tmp = std::getenv("TMPDIR");
  // mkdtemp replaces the six X's in place, which is why the pattern is copied to a writable,
  // null-terminated buffer.
  std::string pattern = std::string(tmp && *tmp ? tmp : "/tmp") + "/boardsim-coverage.XXXXXX";
  std::vector<char> name(pattern.begin(), pattern.end());
  name.push_back('\0');
  if (!mkdtemp(name.data()))
    throw std::runtime_error(
        fmt::format("--coverage: no scratch folder for the counters: {}", std::strerror(errno)));
  folder_ = name.data();
  if (HostCoverageBuilt()) __llvm_profile_reset_counters();
  // The last two callbacks hold this, so counts_ must not be used after the object is gone.
  counts_ = {[] {
               if (HostCoverageBuilt()) __llvm_profile_reset_counters();
             },
             [this] { return WriteCounters(fmt::format("worker-{}.profraw", getpid())); },
             [this](const std::string &file) {
               // Only the files this run's workers wrote into its folder.
               if (std::filesystem::path(file).parent_path() != folder_)
                 throw std::runtime_error("a worker's counters are not in the run's folder");
               profiles_.push_back(file);
             }};
}

HostCoverage::~HostCoverage() {
  // The error code overload keeps a failed removal from throwing out of the destructor.
  std::error_code ignored;
  std::filesystem::remove_all(folder_, ignored);
}

std::string HostCoverage::WriteCounters(const std::string &name) const {
  std::string file = folder_ + "/" + name;
  // Without the runtime the name is returned though no file is written.
  if (!HostCoverageBuilt()) return file;
  __llvm_profile_set_filename(file.c_str());
  int failed = __llvm_profile_write_file();
  // What this process writes when it ends goes where it went before.
  __llvm_profile_set_filename(nullptr);
  if (failed) throw std::runtime_error("--coverage: the counters cannot be written to " + file);
  return file;
}

void HostCoverage::Write(const std::string &path) {
  // Working on a copy keeps the parent's profile out of profiles_, so a second call would not list
  // it twice.
  std::vector<std::string> profiles = profiles_;
  profiles.push_back(WriteCounters("parent.profraw"));
  std::string merged = folder_ + "/merged.profdata";
  std::vector<std::string> merge = {kProfdata, "merge", "-sparse", "-o", merged};
  merge.insert(merge.end(), profiles.begin(), profiles.end());
  RunTool(merge, "");
  std::string exported = folder_ + "/export.info";
  // llvm-cov reads the coverage mapping from the executable. The link is resolved here because in
  // the child /proc/self/exe would name llvm-cov.
  std::vector<std::string> cov = {kCov, "export", "-format=lcov", "-instr-profile", merged,
                                  std::filesystem::read_symlink("/proc/self/exe").string()};
  for (const char *folder : kModuleFolders) cov.push_back(std::string(kSourceRoot) + "/" + folder);
  RunTool(cov, exported);
  std::string text = sim::ReadInputFile(exported, {.what = "llvm-cov's tracefile",
                                                   .max_bytes = 64u << 20});
  sim::WriteOutputFile(path, RelativeToTree(text));
}

}  // namespace boardsim
