// The two formatters against glibc snprintf and {fmt} on typical debug messages. For each message
// and formatter, snprintf and fmt::format_to_n are given the format that produces the same bytes
// as the formatter (the print engine ends a line with "\r\n", prints status texts and upper-case
// hexadecimal; the compact formatter prints EFI_ names and lower-case hexadecimal). Every way is
// checked against the expected text before it is timed. The three are timed interleaved, on the
// thread's CPU clock, and the summary prints the median of the per-repetition ratios with their
// spread beside each goal: met or missed only when the spread lies on one side of it.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <map>
#include <string>
#include <vector>

#include "bench_summary.h"
#include "format/compact_print.h"
#include "format/print_engine.h"

namespace {

// DebugPrint formats into a buffer of this many characters.
constexpr size_t kBufferSize = 512;

// One way to write a message into buffer (size bytes, terminator included); returns the length.
using WriteMessage = size_t (*)(char *buffer, size_t size);

// Keeps the compiler from treating a format as a constant: snprintf of a constant format is
// otherwise folded into a copy at build time, which is not what a formatter call costs.
template <typename T>
T Opaque(T value) {
  benchmark::DoNotOptimize(value);
  return value;
}

// fmt::format_to_n with room for the terminator, which it does not write.
template <typename... Args>
size_t FormatToN(char *buffer, size_t size, fmt::format_string<Args...> format, Args &&...args) {
  auto result = fmt::format_to_n(buffer, size - 1, format, std::forward<Args>(args)...);
  *result.out = 0;
  return result.size;
}

const char kName[] = "PciRootBridge";
constexpr UINT64 kAddress = 0x000000FDF8001234ULL;
constexpr INT32 kHeapIndex = 7;
constexpr INT32 kHeapBytes = 65536;
const EFI_GUID kGuid = {
    0x7739F24C, 0x93D7, 0x11D4, {0x9A, 0x3A, 0x00, 0x90, 0x27, 0x3F, 0xC1, 0x4D}};
constexpr UINT8 kMac[6] = {0x00, 0x1B, 0x21, 0xAB, 0xCD, 0xEF};
const CHAR16 kSlot16[] = u"M.2-HC CPU2 PCI-E 3.0 X4";
const wchar_t kSlotWide[] = L"M.2-HC CPU2 PCI-E 3.0 X4";

// ---- (a) an ASCII name with a status and a 64-bit hexadecimal address -----------------------

size_t EngineNameStatus(char *b, size_t n) {
  return PrintToBuffer(b, n, 0, Opaque("%a: %r at 0x%016lx\n"), kName, EFI_NOT_FOUND, kAddress);
}
size_t EngineNameStatusSnprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("%s: %s at 0x%016llX\r\n"), kName, "Not Found",
                       static_cast<unsigned long long>(kAddress));
}
size_t EngineNameStatusFmt(char *b, size_t n) {
  return FormatToN(b, n, "{}: {} at 0x{:016X}\r\n", kName, "Not Found", kAddress);
}
size_t CompactNameStatus(char *b, size_t n) {
  return CompactPrintN(b, n, Opaque("%a: %r at 0x%016lx\n"), kName, EFI_NOT_FOUND, kAddress);
}
size_t CompactNameStatusSnprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("%s: %s at 0x%016llx\n"), kName, "EFI_NOT_FOUND",
                       static_cast<unsigned long long>(kAddress));
}
size_t CompactNameStatusFmt(char *b, size_t n) {
  return FormatToN(b, n, "{}: {} at 0x{:016x}\n", kName, "EFI_NOT_FOUND", kAddress);
}

// ---- (b) two decimals -------------------------------------------------------------------------

size_t EngineDecimals(char *b, size_t n) {
  return PrintToBuffer(b, n, 0, Opaque("Heap buffer %d: %d bytes\n"), kHeapIndex, kHeapBytes);
}
size_t EngineDecimalsSnprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("Heap buffer %d: %d bytes\r\n"), kHeapIndex, kHeapBytes);
}
size_t EngineDecimalsFmt(char *b, size_t n) {
  return FormatToN(b, n, "Heap buffer {}: {} bytes\r\n", kHeapIndex, kHeapBytes);
}
size_t CompactDecimals(char *b, size_t n) {
  return CompactPrintN(b, n, Opaque("Heap buffer %d: %d bytes\n"), kHeapIndex, kHeapBytes);
}
size_t CompactDecimalsSnprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("Heap buffer %d: %d bytes\n"), kHeapIndex, kHeapBytes);
}
size_t CompactDecimalsFmt(char *b, size_t n) {
  return FormatToN(b, n, "Heap buffer {}: {} bytes\n", kHeapIndex, kHeapBytes);
}

// ---- (c) a GUID -------------------------------------------------------------------------------

size_t EngineGuid(char *b, size_t n) {
  return PrintToBuffer(b, n, 0, Opaque("Protocol %g installed\n"), &kGuid);
}
size_t EngineGuidSnprintf(char *b, size_t n) {
  const EFI_GUID &g = kGuid;
  return std::snprintf(b, n,
                       Opaque("Protocol %08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X "
                              "installed\r\n"),
                       g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                       g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}
size_t EngineGuidFmt(char *b, size_t n) {
  const EFI_GUID &g = kGuid;
  return FormatToN(
      b, n,
      "Protocol {:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X} "
      "installed\r\n",
      g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
      g.Data4[5], g.Data4[6], g.Data4[7]);
}
size_t CompactGuid(char *b, size_t n) {
  return CompactPrintN(b, n, Opaque("Protocol %g installed\n"), &kGuid);
}
size_t CompactGuidSnprintf(char *b, size_t n) {
  const EFI_GUID &g = kGuid;
  return std::snprintf(b, n,
                       Opaque("Protocol %08x-%04x-%04x-%02x%02x-%02x%02x%02x%02x%02x%02x "
                              "installed\n"),
                       g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                       g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}
size_t CompactGuidFmt(char *b, size_t n) {
  const EFI_GUID &g = kGuid;
  return FormatToN(
      b, n,
      "Protocol {:08x}-{:04x}-{:04x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x} "
      "installed\n",
      g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4],
      g.Data4[5], g.Data4[6], g.Data4[7]);
}

// ---- (d) a MAC address from six %02x ----------------------------------------------------------

size_t EngineMac(char *b, size_t n) {
  return PrintToBuffer(b, n, 0, Opaque("MAC %02x:%02x:%02x:%02x:%02x:%02x\n"), kMac[0], kMac[1],
                       kMac[2], kMac[3], kMac[4], kMac[5]);
}
size_t EngineMacSnprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("MAC %02X:%02X:%02X:%02X:%02X:%02X\r\n"), kMac[0], kMac[1],
                       kMac[2], kMac[3], kMac[4], kMac[5]);
}
size_t EngineMacFmt(char *b, size_t n) {
  return FormatToN(b, n, "MAC {:02X}:{:02X}:{:02X}:{:02X}:{:02X}:{:02X}\r\n", kMac[0], kMac[1],
                   kMac[2], kMac[3], kMac[4], kMac[5]);
}
size_t CompactMac(char *b, size_t n) {
  return CompactPrintN(b, n, Opaque("MAC %02x:%02x:%02x:%02x:%02x:%02x\n"), kMac[0], kMac[1],
                       kMac[2], kMac[3], kMac[4], kMac[5]);
}
size_t CompactMacSnprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("MAC %02x:%02x:%02x:%02x:%02x:%02x\n"), kMac[0], kMac[1],
                       kMac[2], kMac[3], kMac[4], kMac[5]);
}
size_t CompactMacFmt(char *b, size_t n) {
  return FormatToN(b, n, "MAC {:02x}:{:02x}:{:02x}:{:02x}:{:02x}:{:02x}\n", kMac[0], kMac[1],
                   kMac[2], kMac[3], kMac[4], kMac[5]);
}

// ---- (e) a 16-bit string: snprintf takes the host's wide string for it ------------------------

size_t EngineString16(char *b, size_t n) {
  return PrintToBuffer(b, n, 0, Opaque("Slot %s\n"), kSlot16);
}
size_t EngineString16Snprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("Slot %ls\r\n"), kSlotWide);
}
size_t CompactString16(char *b, size_t n) {
  return CompactPrintN(b, n, Opaque("Slot %S\n"), kSlot16);
}
size_t CompactString16Snprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("Slot %ls\n"), kSlotWide);
}

// ---- (f) plain text ---------------------------------------------------------------------------

size_t EnginePlain(char *b, size_t n) {
  return PrintToBuffer(b, n, 0, Opaque("AmdS3SaveLib create BootScriptLock Event fail\n"));
}
// The plain text is snprintf's format itself, hidden from the compiler as every format here is.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-security"
size_t EnginePlainSnprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("AmdS3SaveLib create BootScriptLock Event fail\r\n"));
}
size_t EnginePlainFmt(char *b, size_t n) {
  return FormatToN(b, n, "AmdS3SaveLib create BootScriptLock Event fail\r\n");
}
size_t CompactPlain(char *b, size_t n) {
  return CompactPrintN(b, n, Opaque("AmdS3SaveLib create BootScriptLock Event fail\n"));
}
size_t CompactPlainSnprintf(char *b, size_t n) {
  return std::snprintf(b, n, Opaque("AmdS3SaveLib create BootScriptLock Event fail\n"));
}
#pragma GCC diagnostic pop
size_t CompactPlainFmt(char *b, size_t n) {
  return FormatToN(b, n, "AmdS3SaveLib create BootScriptLock Event fail\n");
}

// A formatter's text of one message and the ways to write it; fmt is null where {fmt} cannot
// express the message.
struct Ways {
  const char *expected;
  WriteMessage formatter;
  WriteMessage snprintf;
  WriteMessage fmt;
};

struct Message {
  const char *key;
  const char *what;
  Ways engine;
  Ways compact;
};

const Message kMessages[] = {
    {"a",
     "name, status, 64-bit hex",
     {"PciRootBridge: Not Found at 0x000000FDF8001234\r\n", EngineNameStatus,
      EngineNameStatusSnprintf, EngineNameStatusFmt},
     {"PciRootBridge: EFI_NOT_FOUND at 0x000000fdf8001234\n", CompactNameStatus,
      CompactNameStatusSnprintf, CompactNameStatusFmt}},
    {"b",
     "two decimals",
     {"Heap buffer 7: 65536 bytes\r\n", EngineDecimals, EngineDecimalsSnprintf, EngineDecimalsFmt},
     {"Heap buffer 7: 65536 bytes\n", CompactDecimals, CompactDecimalsSnprintf,
      CompactDecimalsFmt}},
    {"c",
     "GUID",
     {"Protocol 7739F24C-93D7-11D4-9A3A-0090273FC14D installed\r\n", EngineGuid, EngineGuidSnprintf,
      EngineGuidFmt},
     {"Protocol 7739f24c-93d7-11d4-9a3a-0090273fc14d installed\n", CompactGuid, CompactGuidSnprintf,
      CompactGuidFmt}},
    {"d",
     "MAC from six %02x",
     {"MAC 00:1B:21:AB:CD:EF\r\n", EngineMac, EngineMacSnprintf, EngineMacFmt},
     {"MAC 00:1b:21:ab:cd:ef\n", CompactMac, CompactMacSnprintf, CompactMacFmt}},
    {"e",
     "16-bit string",
     {"Slot M.2-HC CPU2 PCI-E 3.0 X4\r\n", EngineString16, EngineString16Snprintf, nullptr},
     {"Slot M.2-HC CPU2 PCI-E 3.0 X4\n", CompactString16, CompactString16Snprintf, nullptr}},
    {"f",
     "plain text",
     {"AmdS3SaveLib create BootScriptLock Event fail\r\n", EnginePlain, EnginePlainSnprintf,
      EnginePlainFmt},
     {"AmdS3SaveLib create BootScriptLock Event fail\n", CompactPlain, CompactPlainSnprintf,
      CompactPlainFmt}},
};

// Whether a way writes exactly the expected text and length; the reason when it does not.
std::string CheckWay(WriteMessage write, const char *expected) {
  char buffer[kBufferSize];
  std::memset(buffer, 0x5A, sizeof buffer);
  size_t length = write(buffer, sizeof buffer);
  size_t expectedLength = std::strlen(expected);
  if (length == expectedLength && std::memcmp(buffer, expected, expectedLength + 1) == 0) return "";
  return "output \"" + std::string(buffer, std::strlen(buffer)) + "\" (length " +
         std::to_string(length) + ") is not \"" + expected + "\"";
}

// CPU nanoseconds per call of `calls` calls in a row. Every way writes into a buffer at the start
// of a cache line: on the stack as it happens to fall, a short message took 11.5 ns in one run
// and 13.4 ns in the next, and a verdict went with it.
double TimeCalls(WriteMessage write, size_t calls) {
  alignas(64) char buffer[kBufferSize];
  double start = bench::ThreadCpuNanoseconds();
  for (size_t i = 0; i < calls; ++i) {
    size_t length = write(buffer, sizeof buffer);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
  return (bench::ThreadCpuNanoseconds() - start) / static_cast<double>(calls);
}

// A figure of repeated measurements: its median and the quartiles around it.
struct Spread {
  double low = -1, median = -1, high = -1;
};

Spread SpreadOf(const std::vector<double> &values) {
  if (values.empty()) return {};
  return {bench::Quantile(values, 0.25), bench::Quantile(values, 0.5),
          bench::Quantile(values, 0.75)};
}

// One comparison, measured interleaved: in every repetition the formatter, snprintf and {fmt}
// each write the message the same number of times, in an order that turns from repetition to
// repetition, so that a slower moment of the machine falls on all of them alike.
struct Comparison {
  std::string failure;
  Spread own_ns, libc_ns, fmt_ns;
  Spread ratio;      // snprintf's time over the formatter's, per repetition
  Spread fmt_ratio;  // {fmt}'s time over the formatter's, per repetition
};

std::map<std::string, Comparison> &Comparisons() {
  static std::map<std::string, Comparison> comparisons;
  return comparisons;
}

std::string Name(const char *formatter, const Message &message) {
  return std::string("format/") + formatter + "/" + message.key;
}

void CompareInterleaved(benchmark::State &state, const Ways *ways, const std::string &name) {
  constexpr int kRepetitions = 31;
  constexpr size_t kCalls = 4000;
  Comparison c;
  for (WriteMessage write : {ways->formatter, ways->snprintf, ways->fmt})
    if (write && c.failure.empty()) c.failure = CheckWay(write, ways->expected);
  if (!c.failure.empty()) {
    state.SkipWithError(c.failure.c_str());
    Comparisons()[name] = c;
    return;
  }
  std::vector<double> own, libc, fmt, ratio, fmt_ratio;
  for (auto _ : state) {
    for (int r = 0; r < kRepetitions; ++r) {
      WriteMessage order[3] = {ways->formatter, ways->snprintf, ways->fmt};
      std::rotate(order, order + r % 3, order + 3);
      double ns[3] = {-1, -1, -1};
      for (WriteMessage write : order) {
        if (!write) continue;
        double t = TimeCalls(write, kCalls);
        ns[write == ways->formatter ? 0 : write == ways->snprintf ? 1 : 2] = t;
      }
      own.push_back(ns[0]);
      libc.push_back(ns[1]);
      ratio.push_back(ns[1] / ns[0]);
      if (ways->fmt) {
        fmt.push_back(ns[2]);
        fmt_ratio.push_back(ns[2] / ns[0]);
      }
    }
  }
  c.own_ns = SpreadOf(own);
  c.libc_ns = SpreadOf(libc);
  c.fmt_ns = SpreadOf(fmt);
  c.ratio = SpreadOf(ratio);
  c.fmt_ratio = SpreadOf(fmt_ratio);
  state.counters["ratio"] = c.ratio.median;
  Comparisons()[name] = c;
}

bool RegisterComparisons() {
  for (const Message &message : kMessages)
    for (const char *formatter : {"engine", "compact"}) {
      const Ways *ways = std::strcmp(formatter, "engine") == 0 ? &message.engine : &message.compact;
      benchmark::RegisterBenchmark(Name(formatter, message).c_str(), CompareInterleaved, ways,
                                   Name(formatter, message))
          ->Iterations(1)
          ->Unit(benchmark::kMillisecond);
    }
  return true;
}
const bool kRegistered = RegisterComparisons();

// ---- Summary ----------------------------------------------------------------------------------

struct Goal {
  const char *formatter;
  const char *title;
  double each;      // least ratio to snprintf on every message
  double mean;      // least geometric mean of those ratios, 0 for none
  double fmt_each;  // least ratio to {fmt} on every message {fmt} can write
};

const Goal kGoals[] = {{"engine", "full print engine", 1.0, 0, 1.0},
                       {"compact", "compact formatter", 1.5, 2.0, 1.5}};

std::string Nanoseconds(double ns) {
  if (ns < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ns);
  return text;
}

// A goal is met or missed only when the whole spread of the ratio lies on one side of it.
const char *Verdict(const Spread &ratio, double goal) {
  if (ratio.low >= goal) return "met";
  if (ratio.high < goal) {
    bench::MarkMissed();
    return "MISSED";
  }
  return "undecided (the spread straddles the goal)";
}

std::string RatioText(const Spread &r) {
  char text[64];
  std::snprintf(text, sizeof text, "%5.2fx (%.2f-%.2f)", r.median, r.low, r.high);
  return text;
}

void PrintGoal(const Goal &goal) {
  std::printf(
      "\n%s against glibc snprintf and {fmt} (same bytes; CPU ns per message, median of 31 "
      "interleaved repetitions; each ratio: the other's time over the %s's, median of the "
      "per-repetition ratios, quartiles in brackets)\n",
      goal.title, goal.formatter);
  std::printf("  %-28s %8s %8s %8s  %-22s %-8s %-8s %-22s %-8s %s\n", "message", goal.formatter,
              "snprintf", "{fmt}", "vs snprintf", "goal", "", "vs {fmt}", "goal", "");
  double log_low = 0, log_median = 0, log_high = 0;
  int measured = 0;
  bool complete = true;
  for (const Message &message : kMessages) {
    std::string label = std::string("(") + message.key + ") " + message.what;
    auto found = Comparisons().find(Name(goal.formatter, message));
    if (found == Comparisons().end() || !found->second.failure.empty() ||
        found->second.ratio.median <= 0) {
      std::printf("  %-28s not measured: %s\n", label.c_str(),
                  found == Comparisons().end() ? "filtered out" : found->second.failure.c_str());
      complete = false;
      bench::MarkMissed();
      continue;
    }
    const Comparison &c = found->second;
    log_low += std::log(c.ratio.low);
    log_median += std::log(c.ratio.median);
    log_high += std::log(c.ratio.high);
    ++measured;
    std::string goal_text = ">= " + Nanoseconds(goal.each) + "x";
    std::string against_fmt = "{fmt} cannot format 16-bit text";
    if (c.fmt_ratio.median > 0) {
      std::string fmt_goal = ">= " + Nanoseconds(goal.fmt_each) + "x";
      char text[128];
      std::snprintf(text, sizeof text, "%-22s %-8s %s", RatioText(c.fmt_ratio).c_str(),
                    fmt_goal.c_str(), Verdict(c.fmt_ratio, goal.fmt_each));
      against_fmt = text;
    }
    std::printf("  %-28s %8s %8s %8s  %-22s %-8s %-8s %s\n", label.c_str(),
                Nanoseconds(c.own_ns.median).c_str(), Nanoseconds(c.libc_ns.median).c_str(),
                Nanoseconds(c.fmt_ns.median).c_str(), RatioText(c.ratio).c_str(), goal_text.c_str(),
                Verdict(c.ratio, goal.each), against_fmt.c_str());
  }
  if (measured == 0) return;
  Spread mean{std::exp(log_low / measured), std::exp(log_median / measured),
              std::exp(log_high / measured)};
  if (goal.mean > 0) {
    std::string goal_text = ">= " + Nanoseconds(goal.mean) + "x";
    const char *verdict = complete ? Verdict(mean, goal.mean) : "MISSED";
    if (!complete) bench::MarkMissed();
    std::printf("  %-28s %26s  %-22s %-8s %s\n", "geometric mean", "", RatioText(mean).c_str(),
                goal_text.c_str(), verdict);
  } else {
    std::printf("  %-28s %26s  %-22s\n", "geometric mean", "", RatioText(mean).c_str());
  }
}

void PrintFormatterSummary() {
  for (const Goal &goal : kGoals) PrintGoal(goal);
}
const bench::Summary kFormatterSummary(&PrintFormatterSummary);

}  // namespace
