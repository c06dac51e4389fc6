// Fault injection: any service of the virtual platform can be told to fail, so that tests and
// board files can drive every failure path of the modules.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/guid_names.h"
#include "uefi/base.h"

namespace sim {

// The services a board can make fail, by the names the PEI and DXE cores ask about. Board files
// are checked against this list, and a core asking about a name that is not on it is a
// programming error, so the two never drift apart.
const std::vector<std::string> &FaultServiceNames();
bool IsFaultService(std::string_view name);

// The statuses a board file can name, "EFI_SUCCESS" to "EFI_TIMEOUT".
const std::vector<std::pair<std::string, EFI_STATUS>> &StatusNames();
std::optional<EFI_STATUS> StatusByName(std::string_view name);

struct Faults {
  // Service name ("CreateEvent", "InstallPpi", "GetVariable", ...) -> the status it returns.
  // An error status makes the call fail without effect; a warning lets it act and returns it.
  std::map<std::string, EFI_STATUS> service_status;
  // PPIs and protocols that LocatePpi / LocateProtocol do not find even when installed.
  std::set<EFI_GUID> hidden;
  // Installations of these GUIDs are refused.
  std::set<EFI_GUID> refuse_install;
  // The Nth AllocatePool call of the boot (1-based) fails; 0 = none. pool_exhausted fails all.
  unsigned fail_pool_call = 0;
  bool pool_exhausted = false;
  unsigned pool_calls = 0;

  std::optional<EFI_STATUS> StatusOf(const std::string &service) const {
    if (!IsFaultService(service))
      throw std::logic_error("\"" + service + "\" is not in the list of services that can fail");
    auto it = service_status.find(service);
    if (it == service_status.end()) return std::nullopt;
    return it->second;
  }
  bool NextPoolCallFails() {
    ++pool_calls;
    return pool_exhausted || pool_calls == fail_pool_call;
  }
  bool operator==(const Faults &) const = default;
};

}  // namespace sim
