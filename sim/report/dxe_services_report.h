// The report's sections of the outside DXE services the driver uses: whether each was installed,
// the Setup questions suppressed, the SMBIOS structures added (decoded) and the calls refused.
#pragma once

#include <nlohmann/json_fwd.hpp>

namespace sim {

class SetupControlService;
class SmbiosTableService;

// service: the installed service, or nullptr when the board has none.
nlohmann::json SetupControlReport(bool installed, const SetupControlService *service);
nlohmann::json SmbiosTableReport(bool installed, const SmbiosTableService *service);

}  // namespace sim
