#include "trace_file.h"

#include <fmt/format.h>

namespace boardsim {

namespace {

using nlohmann::json;

// Trace-event times are microseconds; the virtual clock counts nanoseconds.
double Us(uint64_t ns) {
  return static_cast<double>(ns) / 1000.0;
}

std::string Hex(uint64_t value, unsigned digits = 0) {
  return fmt::format("0x{:0{}X}", value, digits);
}

json ArgValue(const sim::TraceArg &arg) {
  switch (arg.form) {
    case sim::TraceArg::Form::kNumber:
      return arg.number;
    case sim::TraceArg::Form::kHex:
      return Hex(arg.number, arg.digits);
    case sim::TraceArg::Form::kText:
      return arg.text;
  }
  return nullptr;
}

std::string DeviceOf(const sim::TraceEvent &e, const sim::Trace &trace) {
  return e.device == sim::TraceEvent::kNoDevice ? "nothing there" : trace.DeviceName(e.device);
}

json Args(const sim::TraceEvent &e, const sim::Trace &trace) {
  json args = json::object();
  unsigned bits = e.bytes * 8u;
  switch (e.op) {
    case sim::TraceOp::kNamed:
      for (const auto &arg : e.args) args[arg.key] = ArgValue(arg);
      break;
    case sim::TraceOp::kIoRead:
    case sim::TraceOp::kIoWrite:
      args["port"] = Hex(e.address, 4);
      args["width"] = bits;
      args["value"] = Hex(e.value, e.bytes * 2u);
      args["device"] = DeviceOf(e, trace);
      break;
    case sim::TraceOp::kMmioRead:
    case sim::TraceOp::kMmioWrite:
      args["address"] = Hex(e.address);
      args["width"] = bits;
      args["value"] = Hex(e.value, e.bytes * 2u);
      args["device"] = DeviceOf(e, trace);
      break;
    case sim::TraceOp::kMsrRead:
    case sim::TraceOp::kMsrWrite:
      args["msr"] = Hex(e.address, 8);
      args["value"] = Hex(e.value);
      break;
    case sim::TraceOp::kTscRead:
      args["value"] = Hex(e.value);
      break;
    case sim::TraceOp::kCpuid:
      args["eax"] = Hex(e.address, 8);
      args["ebx"] = Hex(e.value);
      break;
  }
  return args;
}

json Event(const sim::TraceEvent &e, const sim::Trace &trace, unsigned tid) {
  json out = {
      {"name", e.Name()}, {"cat", e.CategoryName()}, {"pid", 1}, {"tid", tid}, {"ts", Us(e.ns)}};
  if (e.IsSpan()) {
    out["ph"] = "X";
    out["dur"] = Us(e.dur_ns);
  } else {
    out["ph"] = "i";
    out["s"] = "t";
  }
  out["args"] = Args(e, trace);
  return out;
}

json Metadata(const char *name, unsigned tid, json args) {
  return {{"name", name}, {"ph", "M"}, {"pid", 1}, {"tid", tid}, {"args", std::move(args)}};
}

}  // namespace

nlohmann::json ChromeTrace(const sim::RunResult &result) {
  json events = json::array();
  const json &report = result.report;
  std::string board = report.contains("board") ? report["board"].value("name", "") : "";
  events.push_back(Metadata("process_name", 0, {{"name", "boardsim " + board}}));
  json not_kept = json::object();
  const json &boots = report.contains("boots") ? report["boots"] : json::array();
  for (size_t i = 0; i < result.traces.size(); ++i) {
    const sim::Trace &trace = result.traces[i];
    unsigned tid = static_cast<unsigned>(i) + 1;
    std::string thread = fmt::format("boot {}", i);
    if (i < boots.size() && boots[i].contains("end"))
      thread += fmt::format(" ({})", boots[i]["end"].value("kind", ""));
    if (size_t dropped = trace.PastCap()) {
      thread += fmt::format(", {} events past the trace's cap not kept", dropped);
      not_kept[fmt::format("boot {}", i)] = dropped;
    }
    events.push_back(Metadata("thread_name", tid, {{"name", thread}}));
    events.push_back(Metadata("thread_sort_index", tid, {{"sort_index", i}}));
    for (const auto &e : trace.Events()) events.push_back(Event(e, trace, tid));
  }
  json categories = json::array();
  sim::TraceCategories kept = result.traces.empty() ? 0 : result.traces[0].Kept();
  for (unsigned n = 0; n < sim::kTraceCategoryCount; ++n)
    if (kept & (1u << n))
      categories.push_back(sim::TraceCategoryName(static_cast<sim::TraceCategory>(n)));
  json other = {{"board", board}, {"categories", categories}};
  if (!not_kept.empty()) other["events not kept"] = not_kept;
  return {{"traceEvents", events}, {"displayTimeUnit", "ns"}, {"otherData", other}};
}

}  // namespace boardsim
