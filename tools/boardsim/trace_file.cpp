/*
 * Turns a finished run's event lists into one JSON object, written piece by piece instead of being
 * built in memory as a document. WriteChromeTrace sends the header and the metadata of each boot
 * straight to the stream, and has Event format the events into a shared text buffer that is
 * emptied to the stream once it passes 64 KiB. Event calls Arguments, which picks the fields by
 * operation and leaves the common parts to Access, Hex and Argument. The helpers append bare
 * fragments, so caller and callee must agree on who writes the commas and braces.
 */
#include "trace_file.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sim/io/json_file.h"

namespace boardsim {

namespace {

using nlohmann::json;

// A JSON string, escaped as the JSON library does it.
std::string Quote(std::string_view text) {
  return sim::JsonText(json(text));
}

// Trace-event times are microseconds; the virtual clock counts nanoseconds, written exactly.
void Microseconds(fmt::memory_buffer &out, uint64_t ns) {
  // The remainder is padded to three digits so that it reads as thousandths: 1234005 ns becomes
  // 1234.005 and 5 ns becomes 0.005.
  fmt::format_to(std::back_inserter(out), "{}.{:03}", ns / 1000, ns % 1000);
}

// The value goes out as a string because JSON has no hex numbers. digits is a minimum width: 0x2F8
// with 4 digits gives 0x02F8, and 0 means no padding. key is written unescaped, so it must be a
// plain name.
void Hex(fmt::memory_buffer &out, const char *key, uint64_t value, unsigned digits = 0) {
  fmt::format_to(std::back_inserter(out), "\"{}\":\"0x{:0{}X}\"", key, value, digits);
}

// The key comes from the event here, not from a literal, so it is escaped through Quote, unlike in
// Hex.
void Argument(fmt::memory_buffer &out, const sim::TraceArg &arg) {
  switch (arg.form) {
    case sim::TraceArg::Form::kNumber:
      fmt::format_to(std::back_inserter(out), "{}:{}", Quote(arg.key), arg.number);
      return;
    case sim::TraceArg::Form::kHex:
      fmt::format_to(std::back_inserter(out), "{}:\"0x{:0{}X}\"", Quote(arg.key), arg.number,
                     arg.digits);
      return;
    case sim::TraceArg::Form::kText:
      fmt::format_to(std::back_inserter(out), "{}:{}", Quote(arg.key), Quote(arg.text));
      return;
  }
}

// The access's width and value, and the device that answered it.
void Access(fmt::memory_buffer &out, const sim::TraceEvent &e, const sim::Trace &trace) {
  // Starts with a comma because the caller has just written the port or address. Two bytes give a
  // width of 16 and 4 hex digits, so a value of 5 shows as 0x0005.
  fmt::format_to(std::back_inserter(out), ",\"width\":{},", e.bytes * 8u);
  Hex(out, "value", e.value, e.bytes * 2u);
  fmt::format_to(
      std::back_inserter(out), ",\"device\":{}",
      Quote(e.device == sim::TraceEvent::kNoDevice ? "nothing there" : trace.DeviceName(e.device)));
}

// Fills the inside of the args object whose braces Event writes, so a named event without
// arguments leaves a valid empty object.
void Arguments(fmt::memory_buffer &out, const sim::TraceEvent &e, const sim::Trace &trace) {
  switch (e.op) {
    case sim::TraceOp::kNamed:
      for (size_t i = 0; i < e.args.size(); ++i) {
        if (i > 0) out.push_back(',');
        Argument(out, e.args[i]);
      }
      return;
    case sim::TraceOp::kIoRead:
    case sim::TraceOp::kIoWrite:
      Hex(out, "port", e.address, 4);
      Access(out, e, trace);
      return;
    case sim::TraceOp::kMmioRead:
    case sim::TraceOp::kMmioWrite:
      Hex(out, "address", e.address);
      Access(out, e, trace);
      return;
    case sim::TraceOp::kMsrRead:
    case sim::TraceOp::kMsrWrite:
      Hex(out, "msr", e.address, 8);
      out.push_back(',');
      Hex(out, "value", e.value);
      return;
    case sim::TraceOp::kTscRead:
      Hex(out, "value", e.value);
      return;
    case sim::TraceOp::kCpuid:
      Hex(out, "eax", e.address, 8);
      out.push_back(',');
      Hex(out, "ebx", e.value);
      return;
  }
}

// Begins with the comma that separates it from the record before; that holds for the first event
// too, since metadata is already out by then. A span becomes a complete event (X) with a duration,
// anything else an instant (i) scoped to its thread (t).
void Event(fmt::memory_buffer &out, const sim::TraceEvent &e, const sim::Trace &trace,
           unsigned tid) {
  fmt::format_to(std::back_inserter(out),
                 ",\n{{\"name\":{},\"cat\":\"{}\",\"pid\":1,\"tid\":{},\"ts\":", Quote(e.Name()),
                 e.CategoryName(), tid);
  Microseconds(out, e.ns);
  if (e.IsSpan()) {
    fmt::format_to(std::back_inserter(out), ",\"ph\":\"X\",\"dur\":");
    Microseconds(out, e.dur_ns);
  } else {
    fmt::format_to(std::back_inserter(out), ",\"ph\":\"i\",\"s\":\"t\"");
  }
  fmt::format_to(std::back_inserter(out), ",\"args\":{{");
  Arguments(out, e, trace);
  // Doubled braces are format escapes: two come out, closing args and the event.
  fmt::format_to(std::back_inserter(out), "}}}}");
}

json Metadata(const char *name, unsigned tid, json args) {
  return {{"name", name}, {"ph", "M"}, {"pid", 1}, {"tid", tid}, {"args", std::move(args)}};
}

}  // namespace

void WriteChromeTrace(std::ostream &out, const sim::RunResult &result) {
  const json &report = result.report;
  std::string board = report.contains("board") ? report["board"].value("name", "") : "";
  out << "{\"displayTimeUnit\":\"ns\",\"traceEvents\":[\n"
      << sim::JsonText(Metadata("process_name", 0, {{"name", "boardsim " + board}}));
  json not_kept = json::object();
  // Without boots in the report this is an empty array, and the size test in the loop then leaves
  // the ending out of the thread name.
  const json &boots = report.contains("boots") ? report["boots"] : json::array();
  fmt::memory_buffer text;
  for (size_t i = 0; i < result.traces.size(); ++i) {
    const sim::Trace &trace = result.traces[i];
    // Thread ids start at 1, as the process record uses 0, while names and sort indexes count
    // boots from 0.
    unsigned tid = static_cast<unsigned>(i) + 1;
    std::string thread = fmt::format("boot {}", i);
    if (i < boots.size() && boots[i].contains("end"))
      thread += fmt::format(" ({})", boots[i]["end"].value("kind", ""));
    if (size_t dropped = trace.PastCap()) {
      thread += fmt::format(", {} events past the trace's cap not kept", dropped);
      not_kept[fmt::format("boot {}", i)] = dropped;
    }
    // Goes straight to the stream while text may still hold the previous boot's last events, so
    // records of two boots can interleave; the tid in each record keeps them apart.
    out << ",\n" << sim::JsonText(Metadata("thread_name", tid, {{"name", thread}}));
    out << ",\n" << sim::JsonText(Metadata("thread_sort_index", tid, {{"sort_index", i}}));
    for (const auto &e : trace.Events()) {
      Event(text, e, trace, tid);
      if (text.size() > 1 << 16) {
        out.write(text.data(), static_cast<std::streamsize>(text.size()));
        text.clear();
      }
    }
  }
  // Writes what stayed below the threshold; it has to come before the closing bracket of the event
  // array.
  out.write(text.data(), static_cast<std::streamsize>(text.size()));
  json categories = json::array();
  sim::TraceCategories kept = result.traces.empty() ? 0 : result.traces[0].Kept();
  for (unsigned n = 0; n < sim::kTraceCategoryCount; ++n)
    if (kept & (1u << n))
      categories.push_back(sim::TraceCategoryName(static_cast<sim::TraceCategory>(n)));
  json other = {{"board", board}, {"categories", categories}};
  if (!not_kept.empty()) other["events not kept"] = not_kept;
  out << "\n],\"otherData\":" << sim::JsonText(other) << "}\n";
}

}  // namespace boardsim
