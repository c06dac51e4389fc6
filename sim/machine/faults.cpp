#include "sim/machine/faults.h"

#include <algorithm>

namespace sim {

const std::vector<std::string> &FaultServiceNames() {
  static const std::vector<std::string> names = {// PEI services and PPIs
                                                 "InstallPpi", "NotifyPpi", "GetVariable",
                                                 // DXE boot services
                                                 "AllocatePool", "CreateEvent", "CreateEventEx",
                                                 "InstallProtocolInterface", "LocateProtocol",
                                                 "RegisterProtocolNotify"};
  return names;
}

bool IsFaultService(std::string_view name) {
  const auto &names = FaultServiceNames();
  return std::find(names.begin(), names.end(), name) != names.end();
}

const std::vector<std::pair<std::string, EFI_STATUS>> &StatusNames() {
  static const std::vector<std::pair<std::string, EFI_STATUS>> names = {
      {"EFI_SUCCESS", EFI_SUCCESS},
      {"EFI_WARN_UNKNOWN_GLYPH", EFI_WARN_UNKNOWN_GLYPH},
      {"EFI_INVALID_PARAMETER", EFI_INVALID_PARAMETER},
      {"EFI_UNSUPPORTED", EFI_UNSUPPORTED},
      {"EFI_DEVICE_ERROR", EFI_DEVICE_ERROR},
      {"EFI_OUT_OF_RESOURCES", EFI_OUT_OF_RESOURCES},
      {"EFI_NOT_FOUND", EFI_NOT_FOUND},
      {"EFI_ACCESS_DENIED", EFI_ACCESS_DENIED},
      {"EFI_TIMEOUT", EFI_TIMEOUT},
  };
  return names;
}

std::optional<EFI_STATUS> StatusByName(std::string_view name) {
  for (const auto &[n, v] : StatusNames())
    if (n == name) return v;
  return std::nullopt;
}

}  // namespace sim
