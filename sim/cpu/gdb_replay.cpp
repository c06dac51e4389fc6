#include "sim/cpu/gdb_replay.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>

namespace sim::cpu {

bool ReplayRequest::TakePoints(const GdbPoints &points) {
  if (points.Breakpoints().size() > kMostBreakpoints || points.Watches().size() > kMostWatches)
    return false;
  breakpoint_count = 0;
  for (uint64_t b : points.Breakpoints()) breakpoints[breakpoint_count++] = b;
  watch_count = 0;
  for (const GdbWatch &w : points.Watches()) watches[watch_count++] = w;
  return true;
}

std::set<uint64_t> ReplayRequest::Breakpoints() const {
  return {breakpoints, breakpoints + std::min<size_t>(breakpoint_count, kMostBreakpoints)};
}

std::vector<GdbWatch> ReplayRequest::Watches() const {
  return {watches, watches + std::min<size_t>(watch_count, kMostWatches)};
}

namespace {

// Shared between the keeper and the process that goes on: a request, and whether one was made.
struct Mailbox {
  volatile sig_atomic_t asked;
  ReplayRequest request;
};
Mailbox *g_mailbox = nullptr;

// The keeper ends as the process that went on ended: its exit status, or its signal.
[[noreturn]] void EndAs(int status) {
  if (WIFEXITED(status)) _exit(WEXITSTATUS(status));
  int signal = WIFSIGNALED(status) ? WTERMSIG(status) : SIGKILL;
  ::signal(signal, SIG_DFL);
  raise(signal);
  _exit(128 + signal);
}

}  // namespace

const ReplayRequest *GdbReplay::Keep() {
  static ReplayRequest current;
  void *page =
      mmap(nullptr, sizeof(Mailbox), PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (page == MAP_FAILED) return nullptr;
  g_mailbox = static_cast<Mailbox *>(page);
  pid_t keeper = getpid();
  bool first = true;
  for (;;) {
    g_mailbox->asked = 0;
    std::fflush(nullptr);  // nothing buffered may be written twice
    pid_t child = fork();
    if (child == 0) {
      prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (getppid() != keeper) _exit(128 + SIGKILL);
      return &current;
    }
    if (child < 0) {
      if (first) return nullptr;
      std::_Exit(128 + SIGKILL);  // the history is gone with the process that asked
    }
    first = false;
    int status = 0;
    while (waitpid(child, &status, 0) < 0)
      if (errno != EINTR) EndAs(0);
    if (!g_mailbox->asked) EndAs(status);
    current = g_mailbox->request;
  }
}

void GdbReplay::Ask(const ReplayRequest &request) {
  g_mailbox->request = request;
  g_mailbox->asked = 1;
  _exit(0);
}

}  // namespace sim::cpu
