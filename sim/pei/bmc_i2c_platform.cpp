/*
 * Wires the board's I2C devices to their buses and registers the finished platform under its
 * machine. PPI functions get no object from the firmware, so they look the platform up by the
 * current machine through Of. The constructor adds the entry and the destructor takes it out
 * again.
 */
#include "sim/pei/bmc_i2c_platform.h"

#include <map>
#include <stdexcept>

namespace sim {

namespace {

std::map<Machine *, BmcI2cPlatform *> &Platforms() {
  static std::map<Machine *, BmcI2cPlatform *> platforms;
  return platforms;
}

// The input bytes of this boot: one entry per boot, the last one repeats.
uint8_t ForBoot(const std::vector<uint8_t> &bytes, unsigned index) {
  if (bytes.empty()) return 0;
  // With two bytes given, boot 0 gets the first and boots 1, 2 and later get the second.
  return bytes[index < bytes.size() ? index : bytes.size() - 1];
}

}  // namespace

// Members are built in the order the header declares them: log and bmc must stay ahead of the
// services that take references to them.
BmcI2cPlatform::BmcI2cPlatform(Machine &machine_in, const BoardConfig::I2c &i2c,
                               const BoardConfig::Bmc &bmc_settings, TokenStore &tokens,
                               unsigned boot_index)
    : machine(machine_in),
      log(machine),
      input_a(ForBoot(i2c.input_a, boot_index)),
      input_b(ForBoot(i2c.input_b, boot_index)),
      bmc(bmc_settings.ready_after, bmc_settings.never_ready,
          bmc_settings.ready_after_ms * 1'000'000),
      ipmi(machine, bmc, bmc_settings),
      byte_access(machine, log, i2c.fail_read, i2c.fail_write),
      smbus(machine, log),
      channels(machine, log, tokens) {
  // The BMC addresses by 8-bit address (0x60, 0x80, 0xE2); the buses by 7-bit.
  bmc_bus_0.Attach(0x60 >> 1, device_60);
  // The shift drops the lowest address bit: 0x60 becomes 0x30 and 0x80 becomes 0x40.
  bmc_bus_0.Attach(0x80 >> 1, device_80);
  // One switch, reached from the BMC's private bus 2 and from the host's bus 5.
  bmc_bus_2.Attach(kSwitchAddress, channel_switch);
  bus_5.Attach(kSwitchAddress, channel_switch);
  bus_5.AttachBehind(channel_switch, kBoardInputChannel, kInputAAddress, input_a);
  bus_5.AttachBehind(channel_switch, kBoardInputChannel, kInputBAddress, input_b);
  bmc.AttachPrivateBus(0, bmc_bus_0);
  bmc.AttachPrivateBus(2, bmc_bus_2);
  byte_access.AttachBus(kBoardInputBus, bus_5);
  for (const auto &[address, us] : i2c.latency_us)
    for (I2cBus *bus : {&bmc_bus_0, &bmc_bus_2, &bus_5}) bus->SetLatency(address, us * 1000);
  // A newer platform for the same machine replaces the older entry.
  Platforms()[&machine] = this;
}

BmcI2cPlatform::~BmcI2cPlatform() {
  auto it = Platforms().find(&machine);
  // Erases only its own entry, since a newer platform may have taken the machine's place in the
  // map.
  if (it != Platforms().end() && it->second == this) Platforms().erase(it);
}

BmcI2cPlatform *BmcI2cPlatform::Find(Machine &machine) {
  auto it = Platforms().find(&machine);
  return it == Platforms().end() ? nullptr : it->second;
}

// For callers that cannot go on without a platform; Find returns nullptr for those that can, such
// as the report.
BmcI2cPlatform &BmcI2cPlatform::Of(Machine &machine) {
  if (BmcI2cPlatform *p = Find(machine)) return *p;
  throw std::logic_error("this machine has no BMC and I2C platform");
}

}  // namespace sim
