// Sweeps: the same board booted once for every value of one or more integer keys (every
// combination of them when there are several), spread over worker processes, and a summary that
// groups the boards by what they led to. A sweep can be cut into shards that run apart (a CI
// matrix, GNU parallel) and whose JSON summaries merge into the one the whole sweep gives.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "sim/boardfile/board_config.h"
#include "sim/boot/boot.h"
#include "tools/boardsim/workers.h"

namespace boardsim {

// A --sweep, --shard, --show or --merge that cannot be carried out; the message says why.
class SweepError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};
// A board of a sweep whose images took the emulator down: a finding of the images, not bad input.
class SweepFinding : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// More boards than this is a mistake, not a sweep: at a few thousand boots a second on each of
// a few cores it would run for hours, and its summary would not fit in memory much longer.
inline constexpr size_t kMaxSweepBoards = size_t{1} << 24;

// One swept key: "i2c.input_a=0..255" or "tokens.4=0,3,8..12". Values are written as integers
// (decimal or 0x hex) and ranges include both ends.
struct SweepAxis {
  std::string key;
  std::string range;  // as given
  std::vector<uint64_t> values;
  bool hex = false;  // the range was written in hex, and the summary shows it so
};
// Refuses a range of more than max_values values (a sweep's limit, or what the axes before it
// leave of it) before making any of them.
SweepAxis ParseSweepOption(const std::string &option, size_t max_values = kMaxSweepBoards);

// The boards of a sweep, numbered so that the last axis varies fastest.
struct SweepPlan {
  std::vector<SweepAxis> axes;
  // Adds the axis of one --sweep option, refused before its values are made when the sweep
  // would then boot more boards than a sweep may.
  void Add(const std::string &option);
  size_t Points() const;
  std::vector<uint64_t> ValuesAt(size_t index) const;
  std::string Describe() const;               // "i2c.input_a=0..255 x i2c.input_b=0..255"
  std::string PointText(size_t index) const;  // "i2c.input_a=3 i2c.input_b=7"
};

// The K-th of N parts of a sweep (1-based), as --shard K/N gives it.
struct Shard {
  unsigned index = 1;
  unsigned count = 1;
  size_t First(size_t points) const { return points * (index - 1) / count; }
  size_t End(size_t points) const { return points * index / count; }
};
// The environment as getenv reads it (tests give their own).
using Environment = std::function<const char *(const char *)>;
// "K/N"; "auto": the part and the number of parts from the environment of the job (GitLab CI's
// CI_NODE_INDEX and CI_NODE_TOTAL, a Slurm job array's SLURM_ARRAY_TASK_ID and
// SLURM_ARRAY_TASK_COUNT); "auto/N": N parts, the part from any of those, a Kubernetes indexed
// Job's JOB_COMPLETION_INDEX (from 0) or GNU parallel's PARALLEL_SEQ (from 1).
Shard ParseShard(const std::string &text, const Environment &env = std::getenv);

// The outcome fields --show can name, and those shown when it is not given.
const std::vector<std::string> &ShowFieldNames();
std::vector<std::string> ParseShow(const std::string &text);

struct SweepRun {
  std::vector<std::string> show;
  unsigned jobs = 1;
  Shard shard;
  bool progress = false;                // a progress bar on stderr
  sim::ImageRunnerFactory images = {};  // the real images instead of the host build, when given
  const WorkerCounts *counts = nullptr;  // what the boots count beside their outcomes (coverage)
};

// Boots the board at every point of this run's shard: board_at gives the board for the values of
// a point (it throws sim::BoardFileError for a value the board refuses). Returns the summary.
nlohmann::json RunSweep(
    const SweepPlan &plan, const std::string &board_name,
    const std::function<sim::BoardConfig(const std::vector<uint64_t> &)> &board_at,
    const SweepRun &run);

// Shards join only when their fingerprints agree: the same resolved board, swept keys, outcome
// fields, tool and firmware; throws SweepError naming the field that differs.
void CheckFingerprints(const std::vector<nlohmann::json> &shards);

// Joins the summaries of every shard of one sweep into the summary of the whole sweep; throws
// SweepError when they are not the shards of one sweep, one of them is missing or twice there.
nlohmann::json MergeSweeps(const std::vector<nlohmann::json> &shards);

std::string RenderSweep(const nlohmann::json &summary);
// Which boards of the summary led to its outcome number group, as the table writes them.
std::string OutcomeBoardsText(const nlohmann::json &summary, size_t group);

}  // namespace boardsim
