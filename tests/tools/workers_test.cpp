// Worker processes for runs of many boards: every item done once whatever the number of workers,
// and an item that throws or a worker that dies stops the run with a message instead of a
// summary that silently lacks boards.
#include "tools/boardsim/workers.h"

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <map>
#include <string>

namespace {

using boardsim::RunInWorkers;
using boardsim::WorkerError;
using boardsim::WorkerPool;

TEST(Workers, EveryItemIsDoneOnceWhateverTheNumberOfWorkers) {
  for (unsigned jobs : {1u, 2u, 5u}) {
    SCOPED_TRACE(testing::Message() << jobs << " jobs");
    std::map<size_t, std::string> results;
    size_t last_progress = 0;
    WorkerPool pool{.jobs = jobs, .progress = [&](size_t done, size_t total) {
                      EXPECT_EQ(done, last_progress + 1);
                      EXPECT_EQ(total, 300u);
                      last_progress = done;
                    }};
    RunInWorkers(
        7, 307, [](size_t i) { return "item " + std::to_string(i * i); },
        [&](size_t i, std::string text) {
          EXPECT_TRUE(results.emplace(i, std::move(text)).second) << i;
        },
        pool);
    ASSERT_EQ(results.size(), 300u);
    EXPECT_EQ(results.begin()->first, 7u);
    for (const auto &[i, text] : results) EXPECT_EQ(text, "item " + std::to_string(i * i));
    EXPECT_EQ(last_progress, 300u);
  }
}

TEST(Workers, AnItemThatThrowsStopsTheRunWithItsMessage) {
  for (unsigned jobs : {1u, 3u}) {
    SCOPED_TRACE(testing::Message() << jobs << " jobs");
    try {
      RunInWorkers(
          0, 200,
          [](size_t i) {
            if (i == 137) throw std::runtime_error("item 137 cannot be booted\nsecond line");
            return std::string("fine");
          },
          [](size_t, std::string) {}, WorkerPool{.jobs = jobs, .progress = {}});
      ADD_FAILURE() << "no error";
    } catch (const WorkerError &e) {
      EXPECT_NE(std::string(e.what()).find("item 137 cannot be booted"), std::string::npos)
          << e.what();
      EXPECT_EQ(e.item, std::optional<size_t>(137));
    }
  }
}

// What the caller does with a result can fail as well: the run stops with that message, naming
// the item, and no worker is left running.
TEST(Workers, AResultTheCallerRefusesStopsTheRunAndTheWorkers) {
  try {
    RunInWorkers(
        0, 500, [](size_t) { return std::string("fine"); },
        [](size_t i, std::string) {
          if (i == 42) throw std::runtime_error("result 42 is unreadable");
        },
        WorkerPool{.jobs = 3, .progress = {}});
    ADD_FAILURE() << "no error";
  } catch (const WorkerError &e) {
    EXPECT_NE(std::string(e.what()).find("result 42 is unreadable"), std::string::npos);
    EXPECT_EQ(e.item, std::optional<size_t>(42));
  }
  EXPECT_EQ(waitpid(-1, nullptr, WNOHANG), -1);
  EXPECT_EQ(errno, ECHILD);
}

// The run stops at once, without the other workers doing the rest, and names the item the dead
// worker was on, whether it exits or is killed.
TEST(Workers, AWorkerThatDiesStopsTheRunAndNamesItsItem) {
  struct Row {
    void (*die)();
    const char *message;
  } rows[] = {{[] { std::_Exit(9); }, "a worker exited with status 9"},
              {[] { std::abort(); }, "a worker was killed by signal 6"}};
  for (const Row &r : rows) {
    SCOPED_TRACE(r.message);
    size_t done = 0;
    try {
      RunInWorkers(
          0, 100000,
          [&](size_t i) {
            if (i == 42) r.die();
            if (i > 1000) usleep(1000);  // the rest would take the workers minutes
            return std::string("fine");
          },
          [&](size_t, std::string) { ++done; }, WorkerPool{.jobs = 2, .progress = {}});
      ADD_FAILURE() << "no error";
    } catch (const WorkerError &e) {
      EXPECT_NE(std::string(e.what()).find(r.message), std::string::npos) << e.what();
      EXPECT_EQ(e.item, std::optional<size_t>(42));
    }
    EXPECT_LT(done, 50000u);
  }
}

}  // namespace
