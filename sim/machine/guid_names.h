// GUID text and the names of the GUIDs the board knows, for reports and board files.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "uefi/base.h"

namespace sim {

std::string GuidText(const EFI_GUID &guid);  // 8-4-4-4-12, upper case
std::string GuidName(const EFI_GUID &guid);  // the known name, else the GUID text
std::optional<EFI_GUID> GuidByName(const std::string &name);
// Every name GuidByName knows, for board files' lists and suggestions.
std::vector<std::string> KnownGuidNames();

}  // namespace sim

inline bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return GuidEquals(a, b); }
bool operator<(const EFI_GUID &a, const EFI_GUID &b);
