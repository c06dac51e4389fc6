/*
 * Records events in one vector that grows up to a cap, and turns them into text on demand.
 * Hardware accesses come in through Access after the caller has offered them, named events through
 * Add, which offers them itself; both then go through Push. A span is a named event whose index
 * also sits in open_ until Close or CloseOpen sets its length.
 */
#include "sim/machine/trace.h"

#include <fmt/format.h>

#include <stdexcept>

namespace sim {

namespace {

struct CategoryText {
  const char *name;
  const char *meaning;
};

// Rows are indexed by the value of TraceCategory, so they must stay in the enum's order; a missing
// row would leave null pointers that the name lookup then compares against.
constexpr CategoryText kCategories[kTraceCategoryCount] = {
    {"phase", "the steps of the boot flow (spans) and the end of each boot"},
    {"module", "calls into the modules: entries, notify callbacks, board hooks (spans)"},
    {"pei", "PEI services and PPI calls of the module, with their status; Stall as a span"},
    {"dxe", "boot services the driver calls, with their status; Stall as a span"},
    {"pcd", "token writes, and writes refused"},
    {"ipmi", "exchanges with the BMC, from request to response (spans)"},
    {"i2c", "byte-access, SMBus and channel-service calls (spans)"},
    {"device", "what a device does on its own account: a reset"},
    {"io", "port reads and writes: port, width, value, device"},
    {"mmio", "device memory reads and writes: address, width, value, device"},
    {"msr", "MSR reads and writes"},
    {"tsc", "time-stamp counter reads"},
    {"cpu", "CPUID"},
};

std::string ArgText(const TraceArg &arg) {
  switch (arg.form) {
    case TraceArg::Form::kNumber:
      return std::to_string(arg.number);
    case TraceArg::Form::kHex:
      // Pads with zeros up to digits and cuts nothing off: 0x1F with digits 4 gives 0x001F, with
      // digits 0 it gives 0x1F.
      return fmt::format("0x{:0{}X}", arg.number, arg.digits);
    case TraceArg::Form::kText:
      return arg.text;
  }
  return "";
}

}  // namespace

const char *TraceCategoryName(TraceCategory category) {
  auto n = static_cast<unsigned>(category);
  return n < kTraceCategoryCount ? kCategories[n].name : "?";
}

const char *TraceCategoryMeaning(TraceCategory category) {
  auto n = static_cast<unsigned>(category);
  return n < kTraceCategoryCount ? kCategories[n].meaning : "";
}

std::optional<TraceCategory> TraceCategoryNamed(std::string_view name) {
  for (unsigned n = 0; n < kTraceCategoryCount; ++n)
    if (name == kCategories[n].name) return static_cast<TraceCategory>(n);
  return std::nullopt;
}

std::string TraceEvent::Name() const {
  switch (op) {
    case TraceOp::kNamed:
      return name;
    case TraceOp::kIoRead:
      return "io read";
    case TraceOp::kIoWrite:
      return "io write";
    case TraceOp::kMmioRead:
      return "mmio read";
    case TraceOp::kMmioWrite:
      return "mmio write";
    case TraceOp::kMsrRead:
      return "msr read";
    case TraceOp::kMsrWrite:
      return "msr write";
    case TraceOp::kTscRead:
      return "tsc read";
    case TraceOp::kCpuid:
      return "cpuid";
  }
  return "?";
}

// Compares the text of the keys, not their pointers; when a key was added twice, the first one is
// returned.
const TraceArg *TraceEvent::Find(std::string_view key) const {
  for (const auto &arg : args)
    if (key == arg.key) return &arg;
  return nullptr;
}

std::string TraceEvent::Text() const {
  unsigned bits = bytes * 8u;
  switch (op) {
    case TraceOp::kNamed: {
      std::string text = name;
      for (const auto &arg : args) text += fmt::format(" {}={}", arg.key, ArgText(arg));
      return text;
    }
    case TraceOp::kIoRead:
      // Two hex digits per byte: a one-byte read of 5 from port 0x80 gives "in8 0x0080 -> 0x05".
      return fmt::format("in{} 0x{:04X} -> 0x{:0{}X}", bits, address, value, bytes * 2);
    case TraceOp::kIoWrite:
      return fmt::format("out{} 0x{:04X} <- 0x{:0{}X}", bits, address, value, bytes * 2);
    case TraceOp::kMmioRead:
      if (device == kNoDevice) return fmt::format("read{} 0x{:X}: nothing there", bits, address);
      return fmt::format("read{} 0x{:X} -> 0x{:X}", bits, address, value);
    case TraceOp::kMmioWrite:
      if (device == kNoDevice) return fmt::format("write{} 0x{:X}: nothing there", bits, address);
      return fmt::format("write{} 0x{:X} <- 0x{:X}", bits, address, value);
    case TraceOp::kMsrRead:
      return fmt::format("rdmsr 0x{:08X} -> 0x{:X}", address, value);
    case TraceOp::kMsrWrite:
      return fmt::format("wrmsr 0x{:08X} <- 0x{:X}", address, value);
    case TraceOp::kTscRead:
      return fmt::format("rdtsc -> 0x{:X}", value);
    case TraceOp::kCpuid:
      return fmt::format("cpuid eax=0x{:08X} ebx=0x{:X}", address, value);
  }
  return "?";
}

// Returns nullptr once kCap events are held. The pointer is good only until the next push, which
// may reallocate the vector; an index stays valid, since no method removes events.
TraceEvent *Trace::Push(uint64_t ns, TraceCategory category) {
  if (events_.size() >= kCap) {
    ++past_cap_;
    return nullptr;
  }
  TraceEvent &e = events_.emplace_back();
  e.ns = ns;
  e.category = category;
  return &e;
}

// Does not call Offer, because the caller already has; a second call would count the access twice
// in total_.
void Trace::Access(uint64_t ns, TraceCategory category, TraceOp op, unsigned bytes,
                   uint64_t address, uint64_t value, const std::string *device) {
  TraceEvent *e = Push(ns, category);
  if (!e) return;
  e->op = op;
  e->bytes = static_cast<uint8_t>(bytes);
  e->address = address;
  e->value = value;
  e->device = device ? DeviceId(*device) : TraceEvent::kNoDevice;
}

TraceEvent *Trace::Add(uint64_t ns, TraceCategory category, std::string_view name) {
  // Offering comes before the cap is checked, so an event the full trace turns away still counts
  // in total_.
  if (!Offer(category)) return nullptr;
  TraceEvent *e = Push(ns, category);
  if (e) e->name = name;
  return e;
}

TraceEvent *Trace::AddSpan(uint64_t ns, uint64_t dur_ns, TraceCategory category,
                           std::string_view name) {
  TraceEvent *e = Add(ns, category, name);
  if (e) e->dur_ns = dur_ns;
  return e;
}

size_t Trace::Open(uint64_t ns, TraceCategory category, std::string_view name) {
  // The length starts at 0 rather than kInstant, so the event already reads as a span while it is
  // open.
  TraceEvent *e = AddSpan(ns, 0, category, name);
  if (!e) return kNoSpan;
  size_t span = events_.size() - 1;
  open_.push_back(span);
  return span;
}

// Searches from the newest span, the likeliest to end first when calls nest. A span opened at 100
// ns and closed at 350 gets length 250. A number no longer in open_, such as one CloseOpen has
// ended, changes nothing.
void Trace::Close(size_t span, uint64_t ns) {
  for (size_t i = open_.size(); i-- > 0;)
    if (open_[i] == span) {
      events_[span].dur_ns = ns - events_[span].ns;
      open_.erase(open_.begin() + static_cast<std::ptrdiff_t>(i));
      return;
    }
}

void Trace::CloseOpen(uint64_t ns, const std::string &why) {
  for (size_t span : open_) {
    events_[span].dur_ns = ns - events_[span].ns;
    // Arg adds to the event's own list and leaves events_ alone, so the indices in open_ hold
    // throughout the loop.
    events_[span].Arg("cut short", why);
  }
  open_.clear();
}

std::vector<TraceEvent> Trace::Category(TraceCategory category) const {
  std::vector<TraceEvent> out;
  for (const auto &e : events_)
    if (e.category == category) out.push_back(e);
  return out;
}

std::vector<TraceEvent> Trace::Category(std::string_view category) const {
  auto named = TraceCategoryNamed(category);
  // Throws so that a mistyped category is not mistaken for one without events.
  if (!named) throw std::invalid_argument(fmt::format("no trace category \"{}\"", category));
  return Category(*named);
}

const std::string &Trace::DeviceName(uint16_t device) const {
  // Static, because the function returns a reference that must outlive the call.
  static const std::string kNone;
  return device < devices_.size() ? devices_[device] : kNone;
}

// A handful of devices claim the ports and regions of a board: a search is quicker than a map.
uint16_t Trace::DeviceId(std::string_view name) {
  // The id is the index in devices_, which only grows, so ids stored in earlier events keep their
  // meaning. Claims with equal names share one id.
  for (size_t i = devices_.size(); i-- > 0;)
    if (devices_[i] == name) return static_cast<uint16_t>(i);
  devices_.emplace_back(name);
  return static_cast<uint16_t>(devices_.size() - 1);
}

}  // namespace sim
