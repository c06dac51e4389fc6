#include "fault_sweep.h"

#include <fmt/format.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <nlohmann/json.hpp>
#include <set>
#include <utility>
#include <vector>

#include "sim/boot/boot.h"
#include "sim/io/json_file.h"
#include "sim/io/output_file.h"
#include "sim/machine/faults.h"
#include "sim/machine/sanitizer.h"

namespace boardsim {

namespace {

using nlohmann::json;

// A hang of host code that touches nothing the virtual board counts (a loop on plain memory) is
// caught by an alarm a little after the board's own wall-clock bound, which the machine and the
// emulator check themselves.
constexpr unsigned kAlarmGraceSeconds = 10;
constexpr unsigned kWallClockSeconds = 60;  // when the board sets no bound of its own

unsigned AlarmSeconds(const sim::BoardConfig &config) {
  return (config.bounds.wall_seconds ? config.bounds.wall_seconds : kWallClockSeconds) +
         kAlarmGraceSeconds;
}

struct Variant {
  std::string service;
  unsigned call;
  EFI_STATUS status;
  bool null_interface;
};

std::string Describe(const Variant &v) {
  return v.null_interface
             ? fmt::format("{} call {} -> EFI_SUCCESS without an interface", v.service, v.call)
             : fmt::format("{} call {} -> {}", v.service, v.call, sim::StatusText(v.status));
}

// The fault as --set gives it.
std::string SetOption(const Variant &v) {
  return v.null_interface
             ? fmt::format("--set 'faults.services.{}={{ call = {}, null_interface = true }}'",
                           v.service, v.call)
             : fmt::format("--set 'faults.services.{}={{ call = {}, status = \"{}\" }}'", v.service,
                           v.call, sim::StatusText(v.status));
}

// Every call the record boot made, once, in the order first seen; then one variant per status
// the fault point's callers tell apart, and a null interface for locates.
std::vector<Variant> Plan(const std::vector<sim::Faults::Seen> &calls) {
  std::vector<Variant> plan;
  std::set<std::pair<std::string, unsigned>> planned;
  for (const auto &call : calls) {
    if (!planned.insert({call.service, call.call}).second) continue;
    const sim::FaultPoint *point = sim::FindFaultPoint(call.service);
    if (!point) continue;
    for (EFI_STATUS status : point->sweep) plan.push_back({call.service, call.call, status, false});
    if (point->locate) plan.push_back({call.service, call.call, EFI_SUCCESS, true});
  }
  return plan;
}

// What the design fixes whatever happens around them: both module entries and the channel hand-off
// succeed, the board-hook PPI and protocol give their fixed answers, and the MAC collection
// succeeds and writes nothing but its two lists.
std::vector<std::string> WrongEntryResults(const json &report) {
  std::vector<std::string> wrong;
  // BOOLEANs come back as the integers 0 and 1.
  auto same = [](const json &a, const json &b) {
    auto number = [](const json &j) { return j.is_boolean() ? json(j.get<bool>() ? 1 : 0) : j; };
    return number(a) == number(b);
  };
  auto expect = [&](const json &at, const json &value, const std::string &what) {
    if (!at.is_null() && !same(at, value))
      wrong.push_back(
          fmt::format("{} is {}, not {}", what, sim::JsonText(at), sim::JsonText(value)));
  };
  for (const auto &boot : report["boots"]) {
    std::string b = fmt::format("boot {}: ", boot.value("index", 0));
    const json &pei = boot.value("pei", json::object());
    expect(pei.value("entry_status", json()), "0x0", b + "BoardDetectPei's entry");
    const json &hook_ppi = pei.value("board_hook_ppi", json());
    if (hook_ppi.is_object()) {
      expect(hook_ppi["entry0"], false, b + "board-hook PPI entry 0");
      expect(hook_ppi["entry3"]["status"], "0x0", b + "board-hook PPI entry 3");
      expect(hook_ppi["entry3"]["output"], "3A 1B 01 01", b + "board-hook PPI entry 3's output");
      expect(hook_ppi["entry3"]["flag"], 1, b + "board-hook PPI entry 3's flag");
      expect(hook_ppi["entry4"], true, b + "board-hook PPI entry 4");
    }
    for (const auto &c : boot.value("bmc_i2c", json::object()).value("callbacks", json::array()))
      if (c.value("callback", "") == "ChannelProgrammingCallback")
        expect(c["status"], "EFI_SUCCESS", b + "ChannelProgrammingCallback");
    const json &dxe = boot.value("dxe", json::object());
    expect(dxe.value("entry_status", json()), "0x0", b + "BoardPolicyDxe's entry");
    const json &hook = dxe.value("board_hook", json());
    if (hook.is_object()) {
      expect(hook["slot0"], false, b + "board-hook slot 0");
      expect(hook["slot1"], 0, b + "board-hook slot 1");
      expect(hook["slot2"], false, b + "board-hook slot 2");
      expect(hook["slot5"], true, b + "board-hook slot 5");
    }
    if (boot.contains("macs")) {
      const json &macs = boot["macs"];
      expect(macs["status"], "0x0", b + "CollectOnboardLanMacs");
      // The first list owns bytes 3..9, the second 0..18; the report lists what changed.
      auto inside = [&](const json &list, unsigned from, unsigned to, const char *name) {
        for (const auto &range : list.value("written", json::array())) {
          unsigned first = 0, last = 0;
          std::string text = range.get<std::string>();
          if (std::sscanf(text.c_str(), "%u..%u", &first, &last) < 2) last = first;
          if (first < from || last > to)
            wrong.push_back(
                fmt::format("{}CollectOnboardLanMacs wrote bytes {} of the {}", b, text, name));
        }
      };
      inside(macs["first_list"], 3, 9, "first list");
      inside(macs["second_list"], 0, 18, "second list");
    }
  }
  return wrong;
}

enum class Outcome { kClean, kCrash, kHang, kSanitizer, kWrongEntry };

struct RunOutcome {
  Outcome outcome = Outcome::kClean;
  std::string detail;
  // What the run did, for planning from it: every fault point it called (each once), its longest
  // boot and the most steps a boot took.
  std::vector<sim::Faults::Seen> calls;
  uint64_t longest_ns = 0;
  uint64_t most_steps = 0;
};

std::string ReadAll(FILE *file) {
  std::string text;
  std::rewind(file);
  char buffer[4096];
  size_t n;
  while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) text.append(buffer, n);
  return text;
}

std::string FirstLineWith(const std::string &text, const char *needle) {
  size_t at = text.find(needle);
  if (at == std::string::npos) return "";
  size_t start = text.rfind('\n', at);
  start = start == std::string::npos ? 0 : start + 1;
  size_t end = text.find('\n', at);
  return text.substr(start, end == std::string::npos ? std::string::npos : end - start);
}

// The child boots the board and writes one line, "clean", "hang ...", "fault ..." or
// "entry ...", then what the run did as JSON.
[[noreturn]] void RunChild(const sim::BoardConfig &config, const sim::ImageRunnerFactory &images,
                           const WorkerCounts *counts, FILE *result, FILE *errors) {
  dup2(fileno(errors), STDERR_FILENO);
  alarm(AlarmSeconds(config));
  if (counts) counts->reset();
  sim::RunResult run = sim::RunBoard(config, {.trace = false, .images = images});
  std::string line = "clean";
  for (const auto &boot : run.report["boots"]) {
    std::string kind = boot["end"]["kind"];
    if (kind == "hang" || kind == "fault") {
      line = kind + " " + boot["end"]["detail"].get<std::string>();
      break;
    }
  }
  if (line == "clean")
    if (auto wrong = WrongEntryResults(run.report); !wrong.empty()) line = "entry " + wrong.front();
  json did = {{"calls", json::array()}, {"longest_ns", 0}, {"most_steps", 0}};
  std::set<std::pair<std::string, unsigned>> listed;
  for (const auto &boot : run.fault_calls)
    for (const auto &call : boot)
      if (listed.insert({call.service, call.call}).second)
        did["calls"].push_back({call.service, call.call});
  for (const auto &boot : run.report["boots"])
    did["longest_ns"] =
        std::max(did["longest_ns"].get<uint64_t>(), boot.value("virtual_time_ns", uint64_t{0}));
  for (uint64_t steps : run.steps)
    did["most_steps"] = std::max(did["most_steps"].get<uint64_t>(), steps);
  if (counts) did["counts"] = counts->take();
  std::fputs((sim::PrintableText(line) + "\n" + sim::JsonText(did) + "\n").c_str(), result);
  std::fflush(result);
  // No exit handlers: the leak check of a process whose boots were cut short proves nothing.
  _exit(0);
}

// What the child's run did, from the JSON after its line; what it counted goes to counts.
void ReadWhatTheRunDid(const std::string &text, RunOutcome &out, const WorkerCounts *counts) {
  json did = json::parse(text, nullptr, false);
  if (!did.is_object()) return;
  if (counts && did.contains("counts") && did["counts"].is_string())
    counts->add(did["counts"].get<std::string>());
  for (const auto &call : did.value("calls", json::array()))
    if (call.is_array() && call.size() == 2 && call[0].is_string() && call[1].is_number_unsigned())
      out.calls.push_back({call[0].get<std::string>(), call[1].get<unsigned>()});
  if (did["longest_ns"].is_number_unsigned()) out.longest_ns = did["longest_ns"];
  if (did["most_steps"].is_number_unsigned()) out.most_steps = did["most_steps"];
}

// counts: where what the run counted goes (nullptr: nowhere).
RunOutcome RunIsolated(const sim::BoardConfig &config, const sim::ImageRunnerFactory &images,
                       const WorkerCounts *counts) {
  FILE *result = std::tmpfile();
  FILE *errors = std::tmpfile();
  std::fflush(nullptr);
  pid_t child = fork();
  if (child == 0) RunChild(config, images, counts, result, errors);
  int status = 0;
  RunOutcome out;
  if (child < 0) {
    out.outcome = Outcome::kCrash;
    out.detail = fmt::format("fork failed: {}", std::strerror(errno));
  } else {
    waitpid(child, &status, 0);
    std::string output = ReadAll(result);
    size_t newline = output.find('\n');
    std::string line = output.substr(0, newline);
    if (newline != std::string::npos) ReadWhatTheRunDid(output.substr(newline + 1), out, counts);
    std::string stderr_text = ReadAll(errors);
    std::string sanitizer = FirstLineWith(stderr_text, "ERROR: AddressSanitizer");
    if (sanitizer.empty()) sanitizer = FirstLineWith(stderr_text, "runtime error:");
    if (sanitizer.empty()) sanitizer = FirstLineWith(stderr_text, "ERROR: LeakSanitizer");
    if (!sanitizer.empty()) {
      out = RunOutcome{};
      out.outcome = Outcome::kSanitizer;
      out.detail = sanitizer;
    } else if (WIFSIGNALED(status) && WTERMSIG(status) == SIGALRM) {
      out.outcome = Outcome::kHang;
      out.detail = fmt::format("still running after {} s of wall-clock time", AlarmSeconds(config));
    } else if (WIFSIGNALED(status)) {
      out.outcome = Outcome::kCrash;
      out.detail =
          fmt::format("killed by signal {} ({})", WTERMSIG(status), strsignal(WTERMSIG(status)));
    } else if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || line.empty()) {
      std::string last = stderr_text.substr(0, stderr_text.find('\n'));
      out.outcome = Outcome::kCrash;
      out.detail =
          fmt::format("exit status {}{}", WEXITSTATUS(status), last.empty() ? "" : ": " + last);
    } else if (line.rfind("hang ", 0) == 0) {
      out.outcome = Outcome::kHang;
      out.detail = line.substr(5);
    } else if (line.rfind("fault ", 0) == 0) {
      out.outcome = Outcome::kCrash;
      out.detail = line.substr(6);
    } else if (line.rfind("entry ", 0) == 0) {
      out.outcome = Outcome::kWrongEntry;
      out.detail = line.substr(6);
    }
  }
  std::fclose(result);
  std::fclose(errors);
  return out;
}

void Progress(size_t done, size_t total) {
  const size_t width = 40;
  size_t filled = total ? done * width / total : width;
  std::fprintf(stderr, "\r  fault sweep [%s%s] %zu/%zu", std::string(filled, '#').c_str(),
               std::string(width - filled, '.').c_str(), done, total);
  if (done == total) std::fputc('\n', stderr);
  std::fflush(stderr);
}

const char *OutcomeName(Outcome outcome) {
  switch (outcome) {
    case Outcome::kClean:
      return "clean";
    case Outcome::kCrash:
      return "crash";
    case Outcome::kHang:
      return "hang";
    case Outcome::kSanitizer:
      return "sanitizer report";
    case Outcome::kWrongEntry:
      return "entry result";
  }
  return "?";
}

// Counts a run by its outcome ("clean", "crash", ...), and lists a bad one with what reproduces it.
void Count(const std::string &outcome, const std::string &what, const std::string &detail,
           const std::string &reproduce, FaultSweepResult &result) {
  if (outcome == "clean") return;
  if (outcome == "crash") ++result.crashes;
  if (outcome == "hang") ++result.hangs;
  if (outcome == "sanitizer report") ++result.sanitizer_reports;
  if (outcome == "entry result") ++result.wrong_entry_results;
  result.text += fmt::format("{}: {}: {}\n  reproduce: {}\n", outcome, what, detail, reproduce);
}

// One run as --json lists it.
json Entry(size_t index, const Variant &v, const RunOutcome &run, const std::string &what,
           const std::string &reproduce) {
  return {{"index", index},
          {"service", v.service},
          {"call", v.call},
          {"status", sim::StatusText(v.status)},
          {"null_interface", v.null_interface},
          {"outcome", OutcomeName(run.outcome)},
          {"detail", run.detail},
          {"what", what},
          {"set", SetOption(v)},
          {"reproduce", reproduce}};
}

}  // namespace

bool SanitizersBuiltIn() {
#if defined(BOARD_ASAN)
  return true;
#else
  return false;
#endif
}

FaultSweepResult RunFaultSweep(const sim::BoardConfig &board, const FaultSweepOptions &options) {
  FaultSweepResult result;
  // The recording boot runs as every other: in a child process, within the board's bounds. Its
  // own crash or hang is reported, and the sweep goes on with the calls it made until then. Each
  // shard makes it: the plan comes from it.
  RunOutcome record =
      RunIsolated(board, options.images, options.shard.index <= 1 ? options.counts : nullptr);
  std::string without = fmt::format("{} without a fault", options.board_name);
  result.recording = {{"outcome", OutcomeName(record.outcome)},
                      {"detail", record.detail},
                      {"what", without},
                      {"reproduce", options.command}};
  Count(OutcomeName(record.outcome), without, record.detail, options.command, result);
  std::vector<Variant> plan = Plan(record.calls);
  result.planned = static_cast<unsigned>(plan.size());
  // With the images, the boot that just ran cleanly in its own process runs once more here: its
  // processors, kept with the code they translated, go with every run's process from now on, so
  // that a run costs a boot instead of the set-up of two new processors. The same boot gives the
  // same result (boots are deterministic), so it cannot take the sweep down.
  if (options.images && record.outcome == Outcome::kClean) {
    sim::RunBoard(board, {.trace = false, .report = false, .images = options.images});
    if (options.counts) options.counts->reset();  // counted by the recording already
  }

  size_t first = options.shard.First(plan.size()), end = options.shard.End(plan.size());
  for (size_t i = first; i < end; ++i) {
    const Variant &v = plan[i];
    sim::BoardConfig config = board;
    config.faults.calls.push_back({v.service, v.call, false, v.status, v.null_interface});
    // A failing call may lengthen a boot (a BMC that never answers, say) but not tenfold.
    config.bounds.max_ns = 10 * record.longest_ns + 30'000'000'000ull;
    config.bounds.max_steps = 10 * record.most_steps + 1'000'000;
    RunOutcome run = RunIsolated(config, options.images, options.counts);
    ++result.runs;
    std::string what = fmt::format("{} with {}", options.board_name, Describe(v));
    std::string reproduce = options.command + " " + SetOption(v);
    Count(OutcomeName(run.outcome), what, run.detail, reproduce, result);
    result.entries.push_back(Entry(i, v, run, what, reproduce));
    if (options.progress) Progress(i + 1 - first, end - first);
  }
  result.text += FaultSweepSummaryLine(result) + "\n";
  return result;
}

std::string FaultSweepSummaryLine(const FaultSweepResult &result) {
  std::string sanitizer = SanitizersBuiltIn()
                              ? fmt::format("{} sanitizer reports", result.sanitizer_reports)
                              : "sanitizer reports: n/a";
  return fmt::format(
      "fault sweep: {} runs, {} crashes, {} hangs, {}, {} entries not returning what the design "
      "says",
      result.runs, result.crashes, result.hangs, sanitizer, result.wrong_entry_results);
}

json FaultSweepJson(const FaultSweepResult &result, const std::string &board_name,
                    const Shard &shard) {
  json out = {
      {"fault_sweep", true},
      {"board", board_name},
      {"planned", result.planned},
      {"recording", result.recording},
      {"runs", result.entries},
      {"summary",
       {{"runs", result.runs},
        {"crashes", result.crashes},
        {"hangs", result.hangs},
        {"sanitizer_reports", SanitizersBuiltIn() ? json(result.sanitizer_reports) : json("n/a")},
        {"wrong_entry_results", result.wrong_entry_results}}}};
  if (shard.count > 1) out["shard"] = {{"index", shard.index}, {"of", shard.count}};
  return out;
}

namespace {

const json &Field(const json &shard, const char *name, bool (json::*is)() const, size_t k) {
  if (!shard.contains(name) || !(shard[name].*is)())
    throw SweepError(fmt::format("--merge: fault sweep shard {} has no valid \"{}\"", k, name));
  return shard[name];
}

}  // namespace

FaultSweepResult MergeFaultSweeps(const std::vector<json> &shards, std::string *board_name) {
  CheckFingerprints(shards);
  FaultSweepResult result;
  const json &first = shards.front();
  *board_name = Field(first, "board", &json::is_string, 1).get<std::string>();
  uint64_t planned = Field(first, "planned", &json::is_number_unsigned, 1).get<uint64_t>();
  uint64_t count = shards.size();
  std::vector<bool> seen(planned > (1u << 24) ? 0 : planned);
  if (seen.size() != planned) throw SweepError("--merge: the fault sweep plans too many runs");
  std::vector<const json *> by_index(count + 1, nullptr);
  for (size_t k = 0; k < shards.size(); ++k) {
    const json &s = shards[k];
    if (Field(s, "board", &json::is_string, k + 1) != first["board"] ||
        Field(s, "planned", &json::is_number_unsigned, k + 1) != first["planned"])
      throw SweepError("--merge: the fault sweep shards are not of one sweep");
    const json &shard = s.value("shard", json{{"index", 1}, {"of", 1}});
    if (!shard.is_object() || !shard.value("index", json()).is_number_unsigned() ||
        shard.value("of", json()) != count)
      throw SweepError(
          fmt::format("--merge: fault sweep shard {} is not one of {} shards", k + 1, count));
    uint64_t index = shard["index"];
    if (index == 0 || index > count || by_index[index])
      throw SweepError(
          fmt::format("--merge: fault sweep shard {}/{} is given twice or does not "
                      "exist",
                      index, count));
    by_index[index] = &s;
  }
  for (uint64_t index = 1; index <= count; ++index) {
    const json &s = *by_index[index];
    Shard range{static_cast<unsigned>(index), static_cast<unsigned>(count)};
    for (const json &e : Field(s, "runs", &json::is_array, index)) {
      if (!e.is_object() || !e.value("index", json()).is_number_unsigned() ||
          !e.value("outcome", json()).is_string() || !e.value("what", json()).is_string() ||
          !e.value("detail", json()).is_string() || !e.value("reproduce", json()).is_string())
        throw SweepError(
            fmt::format("--merge: fault sweep shard {} has a run it does not write: {}", index,
                        sim::JsonText(e).substr(0, 200)));
      uint64_t i = e["index"];
      if (i < range.First(planned) || i >= range.End(planned) || seen[i])
        throw SweepError(fmt::format(
            "--merge: fault sweep shard {} holds run {}, twice or of another shard", index, i));
      seen[i] = true;
      ++result.runs;
      Count(e["outcome"], e["what"], e["detail"], e["reproduce"], result);
      result.entries.push_back(e);
    }
  }
  for (uint64_t i = 0; i < planned; ++i)
    if (!seen[i]) throw SweepError(fmt::format("--merge: no fault sweep shard holds run {}", i));
  result.planned = static_cast<unsigned>(planned);
  result.recording = first.value("recording", json::object());
  std::string recorded = result.text;
  result.text.clear();
  if (result.recording.value("outcome", "clean") != "clean")
    Count(result.recording.value("outcome", ""), result.recording.value("what", ""),
          result.recording.value("detail", ""), result.recording.value("reproduce", ""), result);
  result.text += recorded + FaultSweepSummaryLine(result) + "\n";
  return result;
}

}  // namespace boardsim
