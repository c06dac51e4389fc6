// The two formatters against glibc snprintf and {fmt} on typical debug messages. For each message
// and formatter, snprintf and fmt::format_to_n are given the format that produces the same bytes
// as the formatter (the print engine ends a line with "\r\n", prints status texts and upper-case
// hexadecimal; the compact formatter prints EFI_ names and lower-case hexadecimal). Every way is
// checked against the expected text before it is timed. The summary prints each formatter's speed
// as a ratio to snprintf's, measured in this run, beside its goal.
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <cmath>
#include <cstdio>
#include <cstring>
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

// Checks the way's text and result, then times it; a way that writes anything else stops here.
void TimeWay(benchmark::State &state, WriteMessage write, const char *expected) {
  char buffer[kBufferSize];
  std::memset(buffer, 0x5A, sizeof buffer);
  size_t length = write(buffer, sizeof buffer);
  size_t expectedLength = std::strlen(expected);
  if (length != expectedLength || std::memcmp(buffer, expected, expectedLength + 1) != 0) {
    std::string message = "output \"" + std::string(buffer, std::strlen(buffer)) + "\" (length " +
                          std::to_string(length) + ") is not \"" + expected + "\"";
    state.SkipWithError(message.c_str());
    return;
  }
  for (auto _ : state) {
    length = write(buffer, sizeof buffer);
    benchmark::DoNotOptimize(length);
    benchmark::ClobberMemory();
  }
}

std::string Name(const char *formatter, const char *way, const Message &message) {
  return std::string("format/") + formatter + "/" + message.key + "/" + way;
}

bool RegisterWays() {
  constexpr double kSecondsPerRepetition = 0.05;
  for (const Message &message : kMessages) {
    for (const char *formatter : {"engine", "compact"}) {
      const Ways &ways = std::strcmp(formatter, "engine") == 0 ? message.engine : message.compact;
      const std::pair<const char *, WriteMessage> all[] = {
          {formatter, ways.formatter}, {"snprintf", ways.snprintf}, {"fmt", ways.fmt}};
      for (const auto &[way, write] : all) {
        if (write == nullptr) continue;
        benchmark::RegisterBenchmark(Name(formatter, way, message).c_str(), TimeWay, write,
                                     ways.expected)
            ->MinTime(kSecondsPerRepetition);
      }
    }
  }
  return true;
}
const bool kRegistered = RegisterWays();

// ---- Summary ----------------------------------------------------------------------------------

struct Goal {
  const char *formatter;
  const char *title;
  double each;  // least ratio on every message
  double mean;  // least geometric mean of the ratios, 0 for none
};

const Goal kGoals[] = {{"engine", "full print engine", 1.0, 0},
                       {"compact", "compact formatter", 1.5, 2.0}};

std::string Nanoseconds(double ns) {
  if (ns < 0) return "-";
  char text[32];
  std::snprintf(text, sizeof text, "%.1f", ns);
  return text;
}

void PrintGoal(const Goal &goal) {
  std::printf("\n%s against glibc snprintf (same bytes; median CPU ns per message, one run)\n",
              goal.title);
  std::printf("  %-28s %10s %10s %10s %8s %8s  %s\n", "message", goal.formatter, "snprintf",
              "{fmt}", "ratio", "goal", "{fmt} ratio");
  double logSum = 0;
  int measured = 0;
  bool complete = true;
  for (const Message &message : kMessages) {
    std::string label = std::string("(") + message.key + ") " + message.what;
    std::string failure = bench::FailureOf(Name(goal.formatter, goal.formatter, message)) +
                          bench::FailureOf(Name(goal.formatter, "snprintf", message)) +
                          bench::FailureOf(Name(goal.formatter, "fmt", message));
    double own = bench::MedianNanoseconds(Name(goal.formatter, goal.formatter, message));
    double libc = bench::MedianNanoseconds(Name(goal.formatter, "snprintf", message));
    double fmt = bench::MedianNanoseconds(Name(goal.formatter, "fmt", message));
    if (!failure.empty() || own <= 0 || libc <= 0) {
      std::printf("  %-28s not measured: %s\n", label.c_str(),
                  failure.empty() ? "filtered out" : failure.c_str());
      complete = false;
      bench::MarkMissed();
      continue;
    }
    double ratio = libc / own;
    bool met = ratio >= goal.each;
    if (!met) bench::MarkMissed();
    logSum += std::log(ratio);
    ++measured;
    std::string fmtRatio = fmt > 0 ? Nanoseconds(libc / fmt) : "{fmt} cannot format 16-bit text";
    std::printf("  %-28s %10s %10s %10s %7.2fx %5s%.1fx %-7s %s\n", label.c_str(),
                Nanoseconds(own).c_str(), Nanoseconds(libc).c_str(), Nanoseconds(fmt).c_str(),
                ratio, ">= ", goal.each, met ? "met" : "MISSED", fmtRatio.c_str());
  }
  if (measured == 0) return;
  double mean = std::exp(logSum / measured);
  if (goal.mean > 0) {
    bool met = complete && mean >= goal.mean;
    if (!met) bench::MarkMissed();
    std::printf("  %-28s %32s %7.2fx %5s%.1fx %s\n", "geometric mean", "", mean, ">= ", goal.mean,
                met ? "met" : "MISSED");
  } else {
    std::printf("  %-28s %32s %7.2fx\n", "geometric mean", "", mean);
  }
}

void PrintFormatterSummary() {
  for (const Goal &goal : kGoals) PrintGoal(goal);
}
const bench::Summary kFormatterSummary(&PrintFormatterSummary);

}  // namespace
