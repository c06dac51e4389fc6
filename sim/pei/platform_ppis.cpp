/*
 * Maps the name of a platform PPI to the factory that builds it for a given machine.
 * MakePlatformPpi and PlatformPpiNames read the same table in Factories, so a name that is listed
 * can also be built. Apart from the stall PPI, the factories take the machine's BmcI2cPlatform and
 * let one of its models make the interface.
 */
#include "sim/pei/platform_ppis.h"

#include <functional>
#include <map>

#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/stall_ppi.h"

namespace sim {

namespace {
using Factory = std::function<void *(Machine &)>;

const std::map<std::string, Factory> &Factories() {
  static const std::map<std::string, Factory> factories = {
      {"stall", [](Machine &m) -> void * { return MakeStallPpi(m); }},
      {"smbus2", [](Machine &m) -> void * { return BmcI2cPlatform::Of(m).smbus.MakePpi(); }},
      {"ipmi-transport", [](Machine &m) -> void * { return BmcI2cPlatform::Of(m).ipmi.MakePpi(); }},
      {"byte-access",
       [](Machine &m) -> void * { return BmcI2cPlatform::Of(m).byte_access.MakePpi(); }},
      {"channel-settings",
       [](Machine &m) -> void * { return BmcI2cPlatform::Of(m).channels.MakeSettingsPpi(); }},
      {"channel-programming",
       [](Machine &m) -> void * { return BmcI2cPlatform::Of(m).channels.MakeProgrammingPpi(); }},
  };
  return factories;
}
}  // namespace

void *MakePlatformPpi(const std::string &name, Machine &machine) {
  // The table is built once and kept, so both iterators compared here belong to one map.
  auto it = Factories().find(name);
  return it == Factories().end() ? nullptr : it->second(machine);
}

std::vector<std::string> PlatformPpiNames() {
  std::vector<std::string> names;
  // The map is sorted by name, so "byte-access" comes first whatever the order of the table.
  for (const auto &[n, f] : Factories()) names.push_back(n);
  return names;
}

}  // namespace sim
