// The PCIe fabric of the board: the configuration space of every function, reached through the
// ECAM window (256 MiB from 0xE0000000) and through the legacy configuration ports 0xCF8
// (address latch) and 0xCFC..0xCFF (data). One model behind both doors: a register written
// through one reads back through the other. A function that is not there reads all ones and
// drops writes. The host bridge at 00:00.0 is always present.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>

#include "sim/devices/pcie_description.h"
#include "sim/devices/pcie_function.h"
#include "sim/devices/pcie_host_bridge.h"
#include "sim/machine/machine.h"

namespace sim {

class PcieFabric : public MmioDevice {
 public:
  static constexpr uint64_t kEcamBase = 0xE0000000;
  static constexpr uint64_t kEcamSize = 256ull << 20;
  static constexpr uint16_t kConfigAddressPort = 0xCF8;
  static constexpr uint16_t kConfigDataPort = 0xCFC;
  static constexpr uint32_t kConfigEnable = 0x80000000;

  PcieFabric();
  ~PcieFabric() override;

  // Claims the ECAM window and the two configuration ports.
  void Attach(Machine &machine);
  // The root complexes' bus ranges and a model for every function described: what `model` makes
  // of its description, or the generic one where it makes nothing.
  using ModelMaker = std::function<std::unique_ptr<PcieFunction>(const PcieFunctionDescription &)>;
  void Build(const PcieFabricDescription &description, const ModelMaker &model);

  // Puts a function model at a PCI address (bus << 8 | device << 3 | function), replacing the
  // one there. 00:00.0 belongs to the host bridge.
  template <typename T>
  T &Add(uint16_t address, std::unique_ptr<T> function) {
    T &ref = *function;
    Place(address, std::move(function));
    return ref;
  }
  PcieFunction *Find(uint16_t address) const;
  const std::map<uint16_t, std::unique_ptr<PcieFunction>> &Functions() const { return functions_; }
  PcieHostBridge &HostBridge() { return *host_bridge_; }
  const PcieHostBridge &HostBridge() const { return *host_bridge_; }

  // Configuration accesses by PCI address, as both doors make them.
  uint32_t ConfigRead(uint16_t address, uint16_t offset, unsigned bytes);
  void ConfigWrite(uint16_t address, uint16_t offset, unsigned bytes, uint32_t value);

  uint32_t ConfigAddressLatch() const { return config_address_; }

  uint64_t MmioRead(uint64_t offset, unsigned bytes) override;
  void MmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override;

 private:
  class AddressPort;
  class DataPort;

  void Place(uint16_t address, std::unique_ptr<PcieFunction> function);
  void MarkMultiFunctionDevices();

  std::map<uint16_t, std::unique_ptr<PcieFunction>> functions_;
  // The function Find found last; forgotten whenever a function is placed.
  struct LastFound {
    uint16_t address = 0;
    PcieFunction *function = nullptr;
  };
  mutable LastFound last_found_;
  PcieHostBridge *host_bridge_ = nullptr;
  uint32_t config_address_ = 0;
  std::unique_ptr<AddressPort> address_port_;
  std::unique_ptr<DataPort> data_port_;
};

}  // namespace sim
