// Many independent boots spread over worker processes: each worker takes the next few items of
// the work, runs them and sends one line of text per item back to the parent, which hands the
// lines on in whatever order they come. A board run is single-threaded and owns process-wide
// state (the active machine, the driver's globals, firmware memory at fixed addresses), so
// processes, not threads.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

namespace boardsim {

// A worker that died, or an item whose work threw: the message says why, `item` which item when
// it is known.
class WorkerError : public std::runtime_error {
 public:
  explicit WorkerError(const std::string &message, std::optional<size_t> item_in = std::nullopt,
                       bool killed_in = false)
      : std::runtime_error(message), item(item_in), killed(killed_in) {}
  std::optional<size_t> item;
  bool killed;  // the worker died of a signal (an abort, a fault) instead of reporting an error
};

// What work counts beside its items' results (coverage): a worker process starts from nothing,
// hands what it counted over once its items are done, and the parent adds it up. Work run in
// the parent's own process counts in place.
struct WorkerCounts {
  std::function<void()> reset;                    // in a new worker: drop what it inherited
  std::function<std::string()> take;              // in the worker: what it counted, one line
  std::function<void(const std::string &)> add;   // in the parent
};

struct WorkerPool {
  unsigned jobs = 1;  // 1 runs every item in this process, in order, unless isolate is set
  // Work that may take its process down (an emulator library that aborts): run it in a worker
  // process even when there is one job.
  bool isolate = false;
  // Called in the parent after every item, with the number done so far.
  std::function<void(size_t done, size_t total)> progress;
  const WorkerCounts *counts = nullptr;
};

// Runs work(i) for every i in [first, end) and calls done(i, text) in the parent with what it
// returned. work runs in a worker process (or in this one for jobs == 1); its text must not hold a
// newline. An exception thrown by work, or a worker that dies, stops every worker and throws
// WorkerError with the item it was on.
void RunInWorkers(size_t first, size_t end, const std::function<std::string(size_t)> &work,
                  const std::function<void(size_t, std::string)> &done, const WorkerPool &pool);

// Runs body in a child process and returns the status it returned, or nullopt when the child
// died of a signal instead (`death` then says which). Standard output and error are the
// parent's; body checks that its output was written (the child only flushes what is left). Throws
// WorkerError when no child can be started.
std::optional<int> RunInChildProcess(const std::function<int()> &body, std::string *death);

}  // namespace boardsim
