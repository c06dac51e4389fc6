// The board's I2C side as PEI sees it, one per boot: the BMC with its private buses (bus 0: two
// register-file devices at 8-bit 0x60 and 0x80; bus 2: the channel switch), host bus 5 with the
// same channel switch at 0x71 and the board inputs 0x39 and 0x3A behind its channel 0x10, and the
// platform PPIs that reach them: IPMI transport, byte access, SMBus and the channel services.
#pragma once

#include <cstdint>

#include "sim/boardfile/board_config.h"
#include "sim/devices/bmc.h"
#include "sim/devices/board_input.h"
#include "sim/devices/i2c_bus.h"
#include "sim/devices/i2c_channel_switch.h"
#include "sim/devices/register_file_device.h"
#include "sim/pcd/token_store.h"
#include "sim/pei/byte_access_ppi.h"
#include "sim/pei/channel_services.h"
#include "sim/pei/ipmi_transport_ppi.h"
#include "sim/pei/smbus2_ppi.h"

namespace sim {

class BmcI2cPlatform {
 public:
  static constexpr uint8_t kBoardInputBus = 5;
  static constexpr uint8_t kSwitchAddress = 0x71;
  static constexpr uint8_t kBoardInputChannel = 0x10;
  static constexpr uint8_t kInputAAddress = 0x39;
  static constexpr uint8_t kInputBAddress = 0x3A;

  // The board inputs read what the board gives for this boot (by its index: one entry per boot,
  // the last repeats).
  BmcI2cPlatform(Machine &machine, const BoardConfig::I2c &i2c, const BoardConfig::Bmc &bmc,
                 TokenStore &tokens, unsigned boot_index);
  ~BmcI2cPlatform();
  BmcI2cPlatform(const BmcI2cPlatform &) = delete;
  BmcI2cPlatform &operator=(const BmcI2cPlatform &) = delete;

  // The platform of the boot this machine belongs to (PPI calls find theirs through the machine
  // that is current).
  static BmcI2cPlatform &Of(Machine &machine);
  static BmcI2cPlatform *Find(Machine &machine);

  Machine &machine;
  OperationLog log;
  I2cChannelSwitch channel_switch;
  BoardInput input_a;
  BoardInput input_b;
  RegisterFileDevice device_60;
  RegisterFileDevice device_80;
  I2cBus bmc_bus_0;
  I2cBus bmc_bus_2;
  I2cBus bus_5;
  Bmc bmc;
  IpmiTransport ipmi;
  ByteAccess byte_access;
  Smbus2 smbus;
  ChannelServices channels;
};

}  // namespace sim
