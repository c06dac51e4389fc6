// GUID text and the names of the GUIDs the board knows, for reports and board files.
#pragma once

#include <fmt/format.h>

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

// A GUID that formats ("{}") as its GuidName, looked up only when the text is made.
struct NamedGuid {
  const EFI_GUID &guid;
};

}  // namespace sim

template <>
struct fmt::formatter<sim::NamedGuid> : fmt::formatter<std::string_view> {
  auto format(const sim::NamedGuid &g, format_context &ctx) const {
    return fmt::formatter<std::string_view>::format(sim::GuidName(g.guid), ctx);
  }
};

inline bool operator==(const EFI_GUID &a, const EFI_GUID &b) { return GuidEquals(a, b); }
bool operator<(const EFI_GUID &a, const EFI_GUID &b);
