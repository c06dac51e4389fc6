/*
 * Translates between GUIDs and short names through one fixed table, and gives GUIDs an order.
 * Lookups in either direction scan the table from the top, so the first match would win if an
 * entry were repeated. A GUID the table lacks still prints as its text, but the reverse lookup
 * does not accept that text as a name.
 */
#include "sim/machine/guid_names.h"

#include <fmt/format.h>

#include <cstring>
#include <utility>
#include <vector>

#include "board_guids.h"
#include "uefi/boot_services.h"
#include "uefi/pcd.h"
#include "uefi/pei_services.h"

namespace sim {

namespace {
// Built on the first call and kept until the process exits, so the returned reference stays valid
// between calls.
const std::vector<std::pair<std::string, EFI_GUID>> &Known() {
  static const std::vector<std::pair<std::string, EFI_GUID>> known = {
      {"board-hook-protocol", gBoardHookProtocolGuid},
      {"board-hook-ppi", gBoardHookPpiGuid},
      {"connect-notify", gConnectNotifyProtocolGuid},
      {"setup-control", gSetupControlProtocolGuid},
      {"smbios-table", gSmbiosTableProtocolGuid},
      {"ipmi-transport", gIpmiTransportPpiGuid},
      {"byte-access", gByteAccessPpiGuid},
      {"channel-settings", gChannelSettingsPpiGuid},
      {"channel-programming", gChannelProgrammingPpiGuid},
      {"heap-buffer-list", gHeapBufferListProtocolGuid},
      {"pcd-ppi", gPcdPpiGuid},
      {"pcd-protocol", gPcdProtocolGuid},
      {"read-only-variable2", gEfiPeiReadOnlyVariable2PpiGuid},
      {"stall", gEfiPeiStallPpiGuid},
      {"smbus2", gEfiPeiSmbus2PpiGuid},
      {"smm-communication", gEfiSmmCommunicationProtocolGuid},
      {"smm-ready-to-lock", gEfiDxeSmmReadyToLockProtocolGuid},
      {"ready-to-boot", gEfiEventReadyToBootGuid},
      {"hob-list", gEfiHobListGuid},
  };
  return known;
}
}  // namespace

std::string GuidText(const EFI_GUID &g) {
  return fmt::format("{:08X}-{:04X}-{:04X}-{:02X}{:02X}-{:02X}{:02X}{:02X}{:02X}{:02X}{:02X}",
                     g.Data1, g.Data2, g.Data3, g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3],
                     g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
}

std::string GuidName(const EFI_GUID &guid) {
  for (const auto &[name, g] : Known())
    if (GuidEquals(g, guid)) return name;
  return GuidText(guid);
}

std::vector<std::string> KnownGuidNames() {
  std::vector<std::string> names;
  for (const auto &[n, g] : Known()) names.push_back(n);
  return names;
}

// The match is exact and case-sensitive; an unknown name gives nullopt.
std::optional<EFI_GUID> GuidByName(const std::string &name) {
  for (const auto &[n, g] : Known())
    if (n == name) return g;
  return std::nullopt;
}

}  // namespace sim

// Compares raw bytes, so on a little-endian host the order is not numeric: Data1 0x100 (bytes 00
// 01) sorts before 0x1 (bytes 01 00).
bool operator<(const EFI_GUID &a, const EFI_GUID &b) { return std::memcmp(&a, &b, sizeof a) < 0; }
