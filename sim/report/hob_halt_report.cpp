/*
 * Builds four JSON sections of the boot report from the HOB plan, the DXE core and the POST code
 * display. The functions are independent of each other and change none of their inputs. Most of
 * them copy recorded values, but the heap-buffer section walks a linked list that may lie in
 * firmware memory, so it passes a check of each address to the list reader. Sections with nothing
 * to show still carry their empty arrays.
 */
#include "sim/report/hob_halt_report.h"

#include <fmt/format.h>

#include <functional>
#include <nlohmann/json.hpp>

#include "board_guids.h"
#include "sim/dxe/heap_buffer_list.h"
#include "sim/io/hex_text.h"
#include "sim/machine/firmware_memory.h"
#include "uefi/boot_services.h"

namespace sim {

namespace {

// Beyond this many, POST codes are counted but not listed (the redirect port can be chatty).
constexpr size_t kPostCodesListed = 1000;

const char *PoolTypeName(EFI_MEMORY_TYPE type) {
  switch (type) {
    case EfiBootServicesData:
      return "EfiBootServicesData";
    case EfiRuntimeServicesData:
      return "EfiRuntimeServicesData";
    default:
      return "other pool";
  }
}

nlohmann::json OfferedBuffer(const HeapBufferHob &hob) {
  return {{"id", HexText(hob.id)},
          {"kind", hob.kind},
          {"state", hob.state},
          {"size", hob.data.size()},
          {"damage", HobDamageName(hob.damage)},
          {"beyond_end", hob.beyond_end}};
}

// Lists each frame's value next to how long it was shown. The two arrays run in parallel, except
// that the last period may be absent.
nlohmann::json HaltReport(const PostCodeDisplay::Halt &halt) {
  nlohmann::json out = {{"code", HexText(halt.code)},
                        {"decimal", halt.code},
                        {"ns", halt.ns},
                        {"outcome", PostCodeDisplay::OutcomeName(halt.outcome)},
                        {"frames", nlohmann::json::array()},
                        {"frame_periods_ns", nlohmann::json::array()}};
  for (size_t i = 0; i < halt.frames.size(); ++i) {
    out["frames"].push_back(HexText(halt.frames[i].value, 8));
    // A frame lasts until the next one starts, and the last until the pass ends. Frames at 100 and
    // 350 ns with a pass end of 600 give periods 250 and 250; a pass end of 0 gives no period for
    // the last frame.
    uint64_t next = i + 1 < halt.frames.size() ? halt.frames[i + 1].ns : halt.pass_end_ns;
    if (next) out["frame_periods_ns"].push_back(next - halt.frames[i].ns);
  }
  if (halt.outcome == PostCodeDisplay::Halt::kStopped) out["pass_repeats"] = halt.pass_repeats;
  return out;
}

}  // namespace

nlohmann::json HobListReport(const HobListPlan &hobs) {
  nlohmann::json out = {{"present", hobs.present},
                        {"handoff", hobs.handoff},
                        {"end_marker", hobs.end_marker},
                        {"other_hobs", hobs.others.size()},
                        {"heap_buffers", nlohmann::json::array()}};
  for (const auto &hob : hobs.heap_buffers) out["heap_buffers"].push_back(OfferedBuffer(hob));
  return out;
}

nlohmann::json HeapBufferListReport(const DxeCore &dxe, const Machine &machine) {
  const DxeCore::ProtocolRecord *record = nullptr;
  for (const auto &p : dxe.Protocols())
    if (GuidEquals(p.guid, gHeapBufferListProtocolGuid)) {
      // The first record with this GUID is the one reported, even if the protocol was installed
      // again later.
      record = &p;
      break;
    }
  nlohmann::json out = {{"installed", record != nullptr}, {"buffers", nlohmann::json::array()}};
  if (!record) return out;
  out["installer"] = record->installer == "module" ? "BoardPolicyDxe" : record->installer;
  // The list a module installed is firmware memory: read only where firmware memory holds it.
  auto readable = [&machine](const void *at, size_t bytes) {
    // Handed to the list reader as its test of whether a range may be read; the address is
    // compared as a plain number and not dereferenced here.
    return FirmwareHolds(machine, reinterpret_cast<uintptr_t>(at), bytes);
  };
  for (const auto &node : ReadHeapBufferList(record->interface, 4096, readable)) {
    // Kept when no pool record starts exactly at the node; an address inside a larger allocation
    // does not match.
    std::string pool = "not from this boot's pool";
    for (const auto &r : dxe.Pool())
      if (r.buffer == node.node) pool = PoolTypeName(r.type);
    out["buffers"].push_back({{"id", HexText(node.id)},
                              {"kind", node.kind},
                              {"size", node.data_size},
                              {"pool", pool},
                              {"node", HexText(reinterpret_cast<uintptr_t>(node.node))}});
  }
  return out;
}

nlohmann::json PostCodesReport(const PostCodeDisplay &display) {
  const auto &writes = display.Writes();
  nlohmann::json codes = nlohmann::json::array();
  for (size_t i = 0; i < writes.size() && i < kPostCodesListed; ++i)
    codes.push_back(
        {{"ns", writes[i].ns}, {"value", HexText(writes[i].value)}, {"bytes", writes[i].bytes}});
  // The total counts every write, so 1500 writes give a total of 1500 beside 1000 listed entries.
  return {{"total", writes.size()}, {"writes", codes}};
}

nlohmann::json HaltsReport(const PostCodeDisplay &display) {
  nlohmann::json halts = nlohmann::json::array();
  for (const auto &halt : display.Halts()) halts.push_back(HaltReport(halt));
  return halts;
}

}  // namespace sim
