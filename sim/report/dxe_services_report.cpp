/*
 * Reports the Setup-control and SMBIOS services as JSON from the calls they logged. In both
 * functions the installed flag comes from the caller and is written even when there is no service
 * object to read.
 */
#include "sim/report/dxe_services_report.h"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "sim/dxe/setup_control_service.h"
#include "sim/dxe/smbios_table_service.h"
#include "sim/report/smbios_decode.h"

namespace sim {

using nlohmann::json;

json SetupControlReport(bool installed, const SetupControlService *service) {
  json out = {{"installed", installed}};
  // Without a service the list key is missing altogether, which differs from the empty array of a
  // service that logged nothing.
  if (!service) return out;
  json &suppressed = out["suppressed"] = json::array();
  for (const auto &call : service->Calls())
    suppressed.push_back({{"variable", call.variable}, {"question", call.question}});
  return out;
}

json SmbiosTableReport(bool installed, const SmbiosTableService *service) {
  json out = {{"installed", installed}};
  if (!service) return out;
  json &structures = out["structures"] = json::array();
  // The type is the structure's first byte, so a structure must hold at least one byte here.
  for (const auto &s : service->Structures())
    structures.push_back({{"handle", fmt::format("0x{:04X}", s.handle)},
                          {"type", s.bytes[0]},
                          {"size", s.bytes.size()},
                          {"hex", SmbiosHex(s.bytes)},
                          {"decoded", DecodeSmbiosStructure(s.handle, s.bytes)}});
  // Stored reports list "refused" once the service was called at all: null when it refused
  // nothing.
  if (service->Calls() > 0) {
    json &refused = out["refused"];
    for (const auto &r : service->Refused())
      refused.push_back({{"size", r.size}, {"reason", r.reason}});
  }
  return out;
}

}  // namespace sim
