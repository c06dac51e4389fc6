#include "workers.h"

#include <fmt/format.h>
#include <poll.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <vector>

namespace boardsim {

namespace {

// Marks a worker's slot as on no item: before its first one and after a clean finish.
constexpr size_t kNoItem = SIZE_MAX;

// In a new child: the kernel kills it when its parent dies, however the parent dies (a signal
// included), so that no worker outlives its run; a parent already gone by then ends it now.
void DieWithParent(pid_t parent) {
  prctl(PR_SET_PDEATHSIG, SIGKILL);
  if (getppid() != parent) _exit(128 + SIGKILL);
}

// Shared by the workers: the next item nobody has taken yet, and the item each worker is on, so
// that the parent can name the item of a worker that dies.
class SharedCounter {
 public:
  // Slot 0 is the next index to hand out, and slot 1 + w belongs to worker w. The mapping is
  // shared, so it must exist before the forks for parent and workers to see the same slots.
  SharedCounter(size_t start, unsigned workers)
      : bytes_((1 + workers) * sizeof(std::atomic<size_t>)) {
    void *p = mmap(nullptr, bytes_, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED)
      throw WorkerError(fmt::format("no shared memory for the workers: {}", std::strerror(errno)));
    slots_ = static_cast<std::atomic<size_t> *>(p);
    new (&slots_[0]) std::atomic<size_t>(start);
    for (unsigned w = 0; w < workers; ++w) new (&slots_[1 + w]) std::atomic<size_t>(kNoItem);
  }
  ~SharedCounter() { munmap(slots_, bytes_); }
  SharedCounter(const SharedCounter &) = delete;
  SharedCounter &operator=(const SharedCounter &) = delete;

  // Returns the index before the addition, so no two workers get the same range. The counter runs
  // past the end once the work is used up, and callers must compare the result with their own end.
  size_t Take(size_t count) { return slots_[0].fetch_add(count); }
  std::atomic<size_t> &CurrentOf(unsigned worker) { return slots_[1 + worker]; }

 private:
  size_t bytes_;
  std::atomic<size_t> *slots_;
};

// A pipe may accept only part of the text, so this goes on from where the last write stopped, and
// repeats a write that a signal interrupted.
bool WriteAll(int fd, const std::string &text) {
  size_t at = 0;
  while (at < text.size()) {
    ssize_t n = write(fd, text.data() + at, text.size() - at);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    at += static_cast<size_t>(n);
  }
  return true;
}

// A worker's whole life: take a few items at a time until none are left. Lines are "INDEX TEXT"
// for a result and "!INDEX MESSAGE" for an item whose work threw, which ends the worker.
[[noreturn]] void WorkerMain(int out, SharedCounter &counter, unsigned self, size_t end,
                             size_t chunk, const std::function<std::string(size_t)> &work,
                             const WorkerCounts *counts) {
  std::string buffer;
  int status = 0;
  if (counts) counts->reset();
  for (size_t start; status == 0 && (start = counter.Take(chunk)) < end;) {
    for (size_t i = start; i < std::min(end, start + chunk); ++i) {
      counter.CurrentOf(self).store(i);
      try {
        buffer += fmt::format("{} {}\n", i, work(i));
      } catch (const std::exception &e) {
        std::string message = e.what();
        std::replace(message.begin(), message.end(), '\n', ' ');
        buffer += fmt::format("!{} {}\n", i, message);
        status = 1;
        break;
      }
    }
    if (!WriteAll(out, buffer)) status = 1;
    buffer.clear();
  }
  if (status == 0) counter.CurrentOf(self).store(kNoItem);
  // What the worker counted, as its last line ("=TEXT").
  if (status == 0 && counts && !WriteAll(out, "=" + counts->take() + "\n")) status = 1;
  close(out);
  _exit(status);
}

// An fd of -1 means the pipe is closed and a pid of -1 that the process is reaped; StopAll and the
// poll loop skip such entries.
struct Worker {
  pid_t pid = -1;
  int fd = -1;
  std::string pending;  // the start of a line not yet complete
};

std::string ExitText(int status) {
  if (WIFSIGNALED(status))
    return fmt::format("was killed by signal {} ({})", WTERMSIG(status),
                       strsignal(WTERMSIG(status)));
  return fmt::format("exited with status {}", WEXITSTATUS(status));
}

void StopAll(std::vector<Worker> &workers) {
  for (Worker &w : workers) {
    if (w.fd >= 0) close(w.fd);
    w.fd = -1;
    if (w.pid > 0) {
      kill(w.pid, SIGKILL);
      waitpid(w.pid, nullptr, 0);
      w.pid = -1;
    }
  }
}

// Only work is inside the try: an exception from done or progress passes through as it is, without
// an item.
void RunHere(size_t first, size_t end, const std::function<std::string(size_t)> &work,
             const std::function<void(size_t, std::string)> &done, const WorkerPool &pool) {
  for (size_t i = first; i < end; ++i) {
    std::string text;
    try {
      text = work(i);
    } catch (const std::exception &e) {
      throw WorkerError(e.what(), i);
    }
    done(i, std::move(text));
    if (pool.progress) pool.progress(i + 1 - first, end - first);
  }
}

}  // namespace

void RunInWorkers(size_t first, size_t end, const std::function<std::string(size_t)> &work,
                  const std::function<void(size_t, std::string)> &done, const WorkerPool &pool) {
  if (end <= first) return;
  size_t total = end - first;
  unsigned jobs = static_cast<unsigned>(std::min<size_t>(std::max(pool.jobs, 1u), total));
  if (jobs == 1 && !pool.isolate) return RunHere(first, end, work, done, pool);

  // Small chunks keep the workers busy to the end when some items take longer than others.
  size_t chunk = std::clamp<size_t>(total / (jobs * 16u), 1, 64);
  SharedCounter counter(first, jobs);
  std::fflush(nullptr);  // nothing buffered may be written twice
  std::vector<Worker> workers(jobs);
  for (unsigned self = 0; self < jobs; ++self) {
    Worker &w = workers[self];
    int fds[2];
    if (pipe(fds) != 0) {
      StopAll(workers);
      throw WorkerError(fmt::format("cannot start a worker: {}", std::strerror(errno)));
    }
    pid_t parent = getpid();
    pid_t pid = fork();
    if (pid == 0) {
      DieWithParent(parent);
      close(fds[0]);
      for (Worker &other : workers)
        if (other.fd >= 0) close(other.fd);
      WorkerMain(fds[1], counter, self, end, chunk, work, pool.counts);
    }
    close(fds[1]);
    if (pid < 0) {
      close(fds[0]);
      StopAll(workers);
      throw WorkerError(fmt::format("cannot start a worker: {}", std::strerror(errno)));
    }
    w.pid = pid;
    w.fd = fds[0];
  }

  size_t finished = 0;
  std::string failure;
  std::optional<size_t> failed_item;
  bool killed = false;
  std::vector<char> buffer(1 << 16);
  while (failure.empty()) {
    std::vector<pollfd> polled;
    for (const Worker &w : workers)
      if (w.fd >= 0) polled.push_back({w.fd, POLLIN, 0});
    if (polled.empty()) break;
    if (poll(polled.data(), polled.size(), -1) < 0) {
      if (errno == EINTR) continue;
      failure = fmt::format("waiting for the workers failed: {}", std::strerror(errno));
      break;
    }
    for (const pollfd &p : polled) {
      if (!p.revents) continue;
      Worker &w = *std::find_if(workers.begin(), workers.end(),
                                [&](const Worker &x) { return x.fd == p.fd; });
      ssize_t n = read(w.fd, buffer.data(), buffer.size());
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        // A worker that closes its end has finished or died; one that died stops the run now,
        // not once the others have done the rest.
        close(w.fd);
        w.fd = -1;
        int status = 0;
        waitpid(w.pid, &status, 0);
        w.pid = -1;
        if (!(WIFEXITED(status) && WEXITSTATUS(status) == 0)) {
          failure = fmt::format("a worker {}", ExitText(status));
          killed = WIFSIGNALED(status);
          size_t self = static_cast<size_t>(&w - workers.data());
          if (size_t item = counter.CurrentOf(self).load(); item != kNoItem) failed_item = item;
          break;
        }
        continue;
      }
      w.pending.append(buffer.data(), static_cast<size_t>(n));
      size_t line_start = 0;
      for (size_t nl;
           failure.empty() && (nl = w.pending.find('\n', line_start)) != std::string::npos;
           line_start = nl + 1) {
        std::string_view line(w.pending.data() + line_start, nl - line_start);
        if (!line.empty() && line.front() == '=') {
          try {
            if (pool.counts) pool.counts->add(std::string(line.substr(1)));
          } catch (const std::exception &e) {
            failure = fmt::format("a worker's counts cannot be read: {}", e.what());
            break;
          }
          continue;
        }
        bool error = !line.empty() && line.front() == '!';
        if (error) line.remove_prefix(1);
        size_t space = line.find(' ');
        size_t index = std::stoull(std::string(line.substr(0, space)));
        std::string text(space == std::string_view::npos ? std::string_view()
                                                         : line.substr(space + 1));
        if (error) {
          failure = text;
          failed_item = index;
          break;
        }
        // What the caller does with a result may fail too: the workers are stopped all the same.
        try {
          done(index, std::move(text));
        } catch (const std::exception &e) {
          failure = e.what();
          failed_item = index;
          break;
        }
        ++finished;
        if (pool.progress) pool.progress(finished, total);
      }
      w.pending.erase(0, line_start);
    }
  }
  StopAll(workers);
  if (failure.empty() && finished != total)
    failure = fmt::format("the workers finished {} of {} items", finished, total);
  if (!failure.empty()) throw WorkerError(failure, failed_item, killed);
}

std::optional<int> RunInChildProcess(const std::function<int()> &body, std::string *death) {
  std::fflush(nullptr);  // nothing buffered may be written twice
  pid_t parent = getpid();
  pid_t child = fork();
  if (child < 0) throw WorkerError(fmt::format("cannot start a process: {}", std::strerror(errno)));
  if (child == 0) {
    DieWithParent(parent);
    int status = body();
    std::fflush(nullptr);  // body checks its own output; _exit would drop what is buffered
    _exit(status);
  }
  int status = 0;
  while (waitpid(child, &status, 0) < 0)
    if (errno != EINTR)
      throw WorkerError(fmt::format("waiting for a process failed: {}", std::strerror(errno)));
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (death) *death = ExitText(status);
  return std::nullopt;
}

}  // namespace boardsim
