// A record of what happened during a boot: hardware accesses, service calls, calls into the
// modules and events, each stamped with the virtual time. Tests and the Chrome/Perfetto trace file
// read it. An event keeps its raw fields and is turned into text only when someone reads it; a
// category that is not kept costs one test of a bit per event.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sim {

// Every event belongs to one category; the trace file names them and --trace-filter picks them.
enum class TraceCategory : uint8_t {
  kPhase,   // the steps of the boot flow
  kModule,  // calls into the modules: entries, notify callbacks, event functions, board hooks
  kPei,     // PEI services and PPI calls the module makes
  kDxe,     // boot services the driver calls
  kPcd,     // token writes
  kIpmi,    // exchanges with the BMC, request to response
  kI2c,     // byte access, SMBus and channel-service calls
  kDevice,  // what a device does on its own account (a reset)
  kIo,      // port reads and writes
  kMmio,    // reads and writes of device memory, and of addresses with nothing behind them
  kMsr,     // MSR reads and writes
  kTsc,     // time-stamp counter reads
  kCpu,     // CPUID
};
inline constexpr unsigned kTraceCategoryCount = 13;

// A set of categories: bit n for category n.
using TraceCategories = uint32_t;
constexpr TraceCategories TraceBit(TraceCategory category) {
  return 1u << static_cast<unsigned>(category);
}
inline constexpr TraceCategories kAllTraceCategories = (1u << kTraceCategoryCount) - 1;
// What a trace keeps unless told otherwise: everything but the counter reads, which busy waits
// make by the tens of thousands a boot and which would double the cost of every traced boot.
inline constexpr TraceCategories kDefaultTraceCategories =
    kAllTraceCategories & ~TraceBit(TraceCategory::kTsc);

// "phase", "module", ..., as the trace file writes them, and what each holds.
const char *TraceCategoryName(TraceCategory category);
const char *TraceCategoryMeaning(TraceCategory category);
std::optional<TraceCategory> TraceCategoryNamed(std::string_view name);

// Hardware accesses keep their fields as numbers, so that recording one allocates nothing; every
// other event has a name and carries its details as arguments.
enum class TraceOp : uint8_t {
  kNamed,
  kIoRead,
  kIoWrite,
  kMmioRead,
  kMmioWrite,
  kMsrRead,
  kMsrWrite,
  kTscRead,
  kCpuid,
};

struct TraceArg {
  enum class Form : uint8_t { kNumber, kHex, kText };
  const char *key;
  Form form;
  uint8_t digits;  // kHex: at least this many digits
  uint64_t number;
  std::string text;
};

struct TraceEvent {
  static constexpr uint64_t kInstant = UINT64_MAX;
  static constexpr uint16_t kNoDevice = UINT16_MAX;

  uint64_t ns = 0;
  uint64_t dur_ns = kInstant;  // a span's length
  TraceCategory category = TraceCategory::kDevice;
  TraceOp op = TraceOp::kNamed;
  uint8_t bytes = 0;            // width of an access
  uint16_t device = kNoDevice;  // who answered an access (Trace::DeviceName); none: nothing there
  uint64_t address = 0;         // port, address, MSR, CPUID leaf
  uint64_t value = 0;           // value read or written, counter value, CPUID EBX
  std::string name;             // of a named event
  std::vector<TraceArg> args;   // of a named event

  bool IsSpan() const { return dur_ns != kInstant; }
  const char *CategoryName() const { return TraceCategoryName(category); }
  // The name the trace file gives the event: "io write", "tsc read", "LocatePpi".
  std::string Name() const;

  TraceEvent &Arg(const char *key, uint64_t number) {
    args.push_back({key, TraceArg::Form::kNumber, 0, number, {}});
    return *this;
  }
  TraceEvent &Arg(const char *key, std::string text) {
    args.push_back({key, TraceArg::Form::kText, 0, 0, std::move(text)});
    return *this;
  }
  TraceEvent &HexArg(const char *key, uint64_t number, uint8_t digits = 0) {
    args.push_back({key, TraceArg::Form::kHex, digits, number, {}});
    return *this;
  }
  const TraceArg *Find(std::string_view key) const;

  // One line: "out8 0x0080 <- 0x12", "read32 0xE0000000 -> 0x80861533", "rdtsc -> 0x1F4",
  // "Stall microseconds=10", for tests and logs.
  std::string Text() const;
};

class Trace {
 public:
  // Busy loops can touch hardware millions of times; past the cap, and for a category that is
  // not kept, only the count grows.
  static constexpr size_t kCap = 200000;
  static constexpr size_t kNoSpan = SIZE_MAX;

  // Which categories are recorded; the others cost nothing but the test.
  void Keep(TraceCategories categories) { keep_ = categories; }
  TraceCategories Kept() const { return keep_; }
  bool Keeps(TraceCategory category) const { return (keep_ & TraceBit(category)) != 0; }
  // Counts an event and tells whether its category is kept.
  bool Offer(TraceCategory category) {
    ++total_;
    return Keeps(category);
  }
  // Counts events of a category that is not kept without offering each.
  void CountUnkept(size_t events) { total_ += events; }
  void Enable(bool on) { Keep(on ? kDefaultTraceCategories : 0); }
  bool Enabled() const { return keep_ != 0; }

  // A hardware access that Offer let through. device: the name of the claim that answered,
  // nullptr for none.
  void Access(uint64_t ns, TraceCategory category, TraceOp op, unsigned bytes, uint64_t address,
              uint64_t value, const std::string *device = nullptr);

  // A named event at a moment, or nullptr when its category is not kept or the trace is full;
  // the caller adds the details to the event returned.
  TraceEvent *Add(uint64_t ns, TraceCategory category, std::string_view name);
  // A named event that lasted from ns for dur_ns.
  TraceEvent *AddSpan(uint64_t ns, uint64_t dur_ns, TraceCategory category, std::string_view name);

  // A span whose end is not known yet: Open gives its number (kNoSpan when it is not kept), At
  // reaches it to add details, Close ends it. A boot can end inside a span, leaving its frames
  // behind: CloseOpen ends every span still open and says why.
  size_t Open(uint64_t ns, TraceCategory category, std::string_view name);
  TraceEvent *At(size_t span) { return span < events_.size() ? &events_[span] : nullptr; }
  void Close(size_t span, uint64_t ns);
  void CloseOpen(uint64_t ns, const std::string &why);

  const std::vector<TraceEvent> &Events() const { return events_; }
  // Every event offered, kept or not; and those of the kept categories that the cap left out.
  size_t Total() const { return total_; }
  size_t PastCap() const { return past_cap_; }
  std::vector<TraceEvent> Category(TraceCategory category) const;
  std::vector<TraceEvent> Category(std::string_view category) const;
  // The device an access reached, by its claim's name; "" for none.
  const std::string &DeviceName(uint16_t device) const;

 private:
  TraceEvent *Push(uint64_t ns, TraceCategory category);
  uint16_t DeviceId(std::string_view name);

  std::vector<TraceEvent> events_;
  std::vector<size_t> open_;
  std::vector<std::string> devices_;
  size_t total_ = 0;
  size_t past_cap_ = 0;
  TraceCategories keep_ = kDefaultTraceCategories;
};

}  // namespace sim
