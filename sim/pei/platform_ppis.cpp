#include "sim/pei/platform_ppis.h"

#include <functional>
#include <map>

#include "sim/boot/boot.h"
#include "sim/pei/bmc_i2c_platform.h"
#include "sim/pei/stall_ppi.h"

namespace sim {

namespace {
using Factory = std::function<void *(Boot &)>;

const std::map<std::string, Factory> &Factories() {
  static const std::map<std::string, Factory> factories = {
      {"stall", [](Boot &b) -> void * { return MakeStallPpi(b.machine); }},
      {"smbus2", [](Boot &b) -> void * { return BmcI2cPlatform::Of(b.machine).smbus.MakePpi(); }},
      {"ipmi-transport", [](Boot &b) -> void * { return BmcI2cPlatform::Of(b.machine).ipmi.MakePpi(); }},
      {"byte-access", [](Boot &b) -> void * { return BmcI2cPlatform::Of(b.machine).byte_access.MakePpi(); }},
      {"channel-settings", [](Boot &b) -> void * { return BmcI2cPlatform::Of(b.machine).channels.MakeSettingsPpi(); }},
      {"channel-programming", [](Boot &b) -> void * { return BmcI2cPlatform::Of(b.machine).channels.MakeProgrammingPpi(); }},
  };
  return factories;
}
}  // namespace

void *MakePlatformPpi(const std::string &name, Boot &boot) {
  auto it = Factories().find(name);
  return it == Factories().end() ? nullptr : it->second(boot);
}

std::vector<std::string> PlatformPpiNames() {
  std::vector<std::string> names;
  for (const auto &[n, f] : Factories()) names.push_back(n);
  return names;
}

}  // namespace sim
