// The text report's section for the HOB list, the heap-buffer list, POST codes and halts.
#include "sim/report/hob_halt_text.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace sim {

namespace {

using json = nlohmann::json;

// Dividing by a floating-point constant keeps the fraction: 1500000000 ns prints as "1.500 s".
std::string Seconds(uint64_t ns) {
  return fmt::format("{:.3f} s", ns / 1e9);
}

void HobList(const json &hobs, std::string &out) {
  // A missing flag reads as absent. Past this point the other keys are fetched without defaults,
  // so a section marked present must carry them with the expected types.
  if (!hobs.value("present", false)) {
    out += "  HOB list: none in the configuration table\n";
    return;
  }
  out += fmt::format("  HOB list: {}, {} heap-buffer HOBs, {} other HOBs, {}\n",
                     hobs["handoff"].get<bool>() ? "handoff HOB" : "no handoff HOB",
                     hobs["heap_buffers"].size(), hobs["other_hobs"].get<size_t>(),
                     hobs["end_marker"].get<bool>() ? "end marker" : "no end marker");
  for (const auto &b : hobs["heap_buffers"]) {
    // Notes stay empty for an undamaged buffer inside the list, so its line ends right after the
    // size.
    std::string notes;
    if (b["damage"] != "none")
      notes += fmt::format("  damaged: {}", b["damage"].get<std::string>());
    if (b["beyond_end"].get<bool>()) notes += "  past the list's end";
    out += fmt::format("    offers {:>10}  kind {:<3} state {:<3} 0x{:X} bytes{}\n",
                       b["id"].get<std::string>(), b["kind"].get<unsigned>(),
                       b["state"].get<unsigned>(), b["size"].get<size_t>(), notes);
  }
}

void HeapBufferList(const json &list, std::string &out) {
  if (!list.value("installed", false)) {
    out += "  heap-buffer list: not installed\n";
    return;
  }
  // The installer key is written just when the list is installed, so it can be read after the
  // check above and not before.
  out += fmt::format("  heap-buffer list: installed by {}, {} buffers\n",
                     list["installer"].get<std::string>(), list["buffers"].size());
  for (const auto &b : list["buffers"])
    out += fmt::format("    {:>10}  kind {:<3} 0x{:X} bytes  {}\n", b["id"].get<std::string>(),
                       b["kind"].get<unsigned>(), b["size"].get<uint32_t>(),
                       b["pool"].get<std::string>());
}

// As a two-digit display shows them: the low byte of every value written.
void PostCodes(const json &codes, std::string &out) {
  const auto &writes = codes["writes"];
  if (writes.empty()) return;
  std::string shown;
  for (const auto &w : writes) {
    // Base 16 lets stoul accept the "0x" prefix. A value of "0x12AB" is shown as AB, since the
    // mask keeps the low byte.
    uint32_t value = static_cast<uint32_t>(std::stoul(w["value"].get<std::string>(), nullptr, 16));
    shown += fmt::format(" {:02X}", value & 0xFF);
  }
  size_t total = codes["total"].get<size_t>();
  // The total can exceed the listed writes because the report caps the list. With 1500 written and
  // 1000 listed, the line gives 1500 and ends in an ellipsis.
  out += fmt::format("  POST codes ({} written, low byte as the display shows it):{}{}\n", total,
                     shown, total > writes.size() ? " ..." : "");
}

void Halts(const json &halts, std::string &out) {
  for (const auto &h : halts) {
    std::string outcome = h["outcome"].get<std::string>();
    out +=
        fmt::format("  halt {} ({}): ", h["code"].get<std::string>(), h["decimal"].get<uint32_t>());
    // A halt that returned gets one line, and its frames are not printed even if it has some.
    if (outcome == "returned") {
      out += "AssertHalt returned (halt probe: continue)\n";
      continue;
    }
    // Outcomes other than "stopped" are printed by their own name, so a new outcome shows up here
    // without a change.
    out += outcome == "stopped" ? "halt loop, board stopped after one pass\n" : outcome + "\n";
    const auto &frames = h["frames"];
    const auto &periods = h["frame_periods_ns"];
    for (size_t i = 0; i < frames.size(); ++i) {
      // The report writes a frame as at least eight padded hex digits, so the last two characters
      // are the low byte: "0x000000AB" shows AB.
      std::string frame = frames[i].get<std::string>();
      out +=
          fmt::format("    frame {}  {}  shows {}", i + 1, frame, frame.substr(frame.size() - 2));
      // The last frame has no period when the end of its pass was not recorded, hence the bounds
      // check.
      if (i < periods.size()) out += fmt::format("  held {}", Seconds(periods[i].get<uint64_t>()));
      out += "\n";
    }
  }
}

}  // namespace

// Sections are printed in this fixed order, and a report without one of the keys skips that
// section.
void HobAndHaltReportText(const json &boot, std::string &out) {
  if (boot.contains("hob_list")) HobList(boot["hob_list"], out);
  if (boot.contains("heap_buffer_list")) HeapBufferList(boot["heap_buffer_list"], out);
  if (boot.contains("post_codes")) PostCodes(boot["post_codes"], out);
  if (boot.contains("halts")) Halts(boot["halts"], out);
}

}  // namespace sim
