#include "sim/machine/faults.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <stdexcept>
#include <utility>

namespace sim {

namespace {
// Neither an error nor EFI_SUCCESS: FaultedCall::Error() lets the call act, and Finish() then
// returns this in place of a success.
constexpr EFI_STATUS kWarning = EFI_WARN_UNKNOWN_GLYPH;
}  // namespace

// Both lookups below scan this list from the top, so a status listed twice would always be printed
// under its first name.
const std::vector<std::pair<std::string, EFI_STATUS>> &StatusNames() {
  static const std::vector<std::pair<std::string, EFI_STATUS>> names = {
      {"EFI_SUCCESS", EFI_SUCCESS},
      {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH},
      {"EFI_LOAD_ERROR", EFI_LOAD_ERROR},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
      {"EFI_BAD_BUFFER_SIZE", EFI_BAD_BUFFER_SIZE},
      {"EFI_BUFFER_TOO_SMALL", EFI_BUFFER_TOO_SMALL},
      {"EFI_NOT_READY", EFI_NOT_READY},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
      {"EFI_WRITE_PROTECTED", EFI_WRITE_PROTECTED},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
      {"EFI_NO_RESPONSE", EFI_NO_RESPONSE},
      {"EFI_TIMEOUT", EFI_TIMEOUT},
      {"EFI_ALREADY_STARTED", EFI_ALREADY_STARTED},
  };
  return names;
}

// The names are views of string literals, which last as long as the program; the counters in
// Faults rely on that for their keys. The order here is also the order of FaultServiceNames().
const std::vector<FaultPoint> &FaultPoints() {
  static const std::vector<FaultPoint> points = {
      // PEI services; AllocatePool counts the calls of both cores, PEI's first.
      {"InstallPpi", "PEI services", false, {EFI_OUT_OF_RESOURCES}},
      {"LocatePpi", "PEI services", true, {EFI_NOT_FOUND}},
      {"NotifyPpi", "PEI services", false, {EFI_OUT_OF_RESOURCES}},
      {"AllocatePool", "PEI services and boot services", false, {EFI_OUT_OF_RESOURCES}},
      // The platform PPIs of PEI.
      {"GetVariable", "read-only variable PPI", false, {EFI_DEVICE_ERROR}},
      {"PeiStall", "Stall PPI", false, {EFI_DEVICE_ERROR}},
      {"SmbusExecute", "SMBus PPI", false, {EFI_DEVICE_ERROR}},
      {"IpmiSendCommand", "IPMI transport PPI", false, {EFI_DEVICE_ERROR}},
      {"WriteByte", "byte-access PPI", false, {EFI_DEVICE_ERROR}},
      {"ReadByte", "byte-access PPI", false, {EFI_DEVICE_ERROR}},
      {"BindChannel", "channel settings PPI", false, {EFI_DEVICE_ERROR}},
      {"FillSettings", "channel settings PPI", false, {EFI_DEVICE_ERROR}},
      {"ProgramChannel", "channel programming PPI", false, {EFI_DEVICE_ERROR}},
      // The token database, as the PCD PPI and the PCD protocol reach it.
      {"PcdSet8", "PCD PPI and protocol", false, {EFI_INVALID_PARAMETER}},
      {"PcdSet32", "PCD PPI and protocol", false, {EFI_INVALID_PARAMETER}},
      {"PcdSet64", "PCD PPI and protocol", false, {EFI_INVALID_PARAMETER}},
      // Boot services. The heap step halts on an installation that reports anything but
      // EFI_SUCCESS, and the S3 save kit tells a warning from CreateEventEx apart from an error.
      {"FreePool", "boot services", false, {EFI_INVALID_PARAMETER}},
      {"CreateEvent", "boot services", false, {EFI_OUT_OF_RESOURCES}},
      {"CreateEventEx", "boot services", false, {EFI_OUT_OF_RESOURCES, kWarning}},
      {"SignalEvent", "boot services", false, {EFI_INVALID_PARAMETER}},
      {"CloseEvent", "boot services", false, {EFI_INVALID_PARAMETER}},
      {"InstallProtocolInterface", "boot services", false, {EFI_OUT_OF_RESOURCES, kWarning}},
      {"RegisterProtocolNotify", "boot services", false, {EFI_OUT_OF_RESOURCES}},
      {"LocateProtocol", "boot services", true, {EFI_NOT_FOUND}},
      {"Stall", "boot services", false, {EFI_DEVICE_ERROR}},
      // SetMem and CopyMem return nothing: a failing one does nothing.
      {"SetMem", "boot services", false, {EFI_DEVICE_ERROR}},
      {"CopyMem", "boot services", false, {EFI_DEVICE_ERROR}},
      // The outside services of DXE.
      {"SuppressSetupQuestion", "setup-control service", false, {EFI_DEVICE_ERROR}},
      {"AddSmbiosStructure", "SMBIOS table service", false, {EFI_OUT_OF_RESOURCES}},
      {"Communicate", "SMM Communication protocol", false, {EFI_DEVICE_ERROR}},
  };
  return points;
}

// The pointer stays valid because the table is never changed once built. An unknown name gives
// nullptr.
const FaultPoint *FindFaultPoint(std::string_view name) {
  for (const auto &p : FaultPoints())
    if (p.name == name) return &p;
  return nullptr;
}

const std::vector<std::string> &FaultServiceNames() {
  static const std::vector<std::string> names = [] {
    std::vector<std::string> out;
    for (const auto &p : FaultPoints()) out.emplace_back(p.name);
    return out;
  }();
  return names;
}

bool IsFaultService(std::string_view name) {
  return FindFaultPoint(name) != nullptr;
}

namespace {

// The place of a fault point in FaultPoints(). Busy loops ask about a few services over and
// over, each time by the same literal: the places found lately are kept by the literal's
// address, which is cheaper to compare than a name to look up, for every boot of the process.
struct RecentPlace {
  const char *asked = nullptr;
  size_t place = 0;
};
thread_local std::array<RecentPlace, 16> g_recent_places{};

// Out of the way of every call, which finds its place among the recent ones.
[[gnu::noinline]] size_t LookUpPlace(const char *service, RecentPlace &recent) {
  const FaultPoint *point = FindFaultPoint(service);
  if (!point)
    throw std::logic_error("\"" + std::string(service) +
                           "\" is not in the list of services that can fail");
  recent = {service, static_cast<size_t>(point - FaultPoints().data())};
  return recent.place;
}

size_t PlaceOf(const char *service) {
  RecentPlace &recent =
      g_recent_places[(reinterpret_cast<uintptr_t>(service) >> 3) % g_recent_places.size()];
  if (recent.asked == service) [[likely]]
    return recent.place;
  return LookUpPlace(service, recent);
}

}  // namespace

std::optional<Injection> Faults::Consult(const char *service) {
  last_point_ = PlaceOf(service);
  unsigned n = ++calls_of_point_[last_point_];
  // Busy loops call a service thousands of times: most boots fail no service at all.
  if (!keep_seen && calls.empty() && service_status.empty()) [[likely]]
    return std::nullopt;
  return ConsultPlan(n);
}

std::optional<Injection> Faults::ConsultPlan(unsigned n) {
  std::string_view name = FaultPoints()[last_point_].name;
  if (keep_seen) seen.push_back({std::string(name), n});
  for (const auto &f : calls)
    if (f.service == name && (n == f.call || (f.from_on && n > f.call)))
      return Fire(Injection{f.null_interface ? EFI_SUCCESS : f.status, f.null_interface}, n);
  if (service_status.empty()) return std::nullopt;
  if (auto s = StatusOf(std::string(name))) return Fire(Injection{*s, false}, n);
  return std::nullopt;
}

Injection Faults::Fire(Injection injection, unsigned call) {
  fired.push_back({std::string(FaultPoints()[last_point_].name), call, injection.status,
                   injection.null_interface});
  return injection;
}

unsigned Faults::CallsOf(std::string_view service) const {
  const FaultPoint *point = FindFaultPoint(service);
  return point ? calls_of_point_[static_cast<size_t>(point - FaultPoints().data())] : 0;
}

std::optional<EFI_STATUS> StatusByName(std::string_view name) {
  for (const auto &[n, v] : StatusNames())
    if (n == name) return v;
  return std::nullopt;
}

// A status missing from the list is shown as a number: 2 becomes "status 0x2".
std::string StatusText(EFI_STATUS status) {
  for (const auto &[n, v] : StatusNames())
    if (v == status) return n;
  return fmt::format("status 0x{:X}", status);
}

}  // namespace sim
