// Fault injection: any service of the virtual platform can be told to fail, so that tests and
// board files can drive every failure path of the modules.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>

#include "sim/machine/guid_names.h"
#include "uefi/base.h"

namespace sim {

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
    auto it = service_status.find(service);
    if (it == service_status.end()) return std::nullopt;
    return it->second;
  }
  bool NextPoolCallFails() {
    ++pool_calls;
    return pool_exhausted || pool_calls == fail_pool_call;
  }
};

}  // namespace sim
