/*
 * Routes configuration accesses from the ECAM window and the two legacy ports to one map of
 * function models keyed by 16-bit PCI address. The ports share the latch in config_address_: a
 * write to the first selects function and dword, and the second then reaches them. Both paths end
 * in ConfigRead or ConfigWrite, which look the model up through Find and its one-entry cache.
 * Build replaces the host bridge first, then sets its bus ranges, places the functions and finally
 * marks multi-function devices.
 */
#include "sim/devices/pcie_fabric.h"

#include <stdexcept>

namespace sim {

namespace {

uint32_t Ones(unsigned bytes) {
  // Shifting a 32-bit value by 32 is undefined, so four bytes are handled apart; Ones(2) gives
  // 0xFFFF.
  return bytes >= 4 ? 0xFFFFFFFFu : (1u << (8 * bytes)) - 1;
}

}  // namespace

// 0xCF8: only a 32-bit access reaches the address latch; bits 1..0 read as zero and the
// register is taken from bits 7..2, so a register number with low bits set selects its dword.
class PcieFabric::AddressPort : public PortDevice {
 public:
  explicit AddressPort(PcieFabric &fabric) : fabric_(fabric) {}
  uint32_t PortRead(uint16_t offset, unsigned bytes) override {
    return bytes == 4 ? fabric_.config_address_ : Ones(bytes);
  }
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override {
    if (bytes == 4) fabric_.config_address_ = value & ~3u;
  }

 private:
  PcieFabric &fabric_;
};

// 0xCFC..0xCFF: the dword the latch names; the port offset selects the byte within it.
class PcieFabric::DataPort : public PortDevice {
 public:
  explicit DataPort(PcieFabric &fabric) : fabric_(fabric) {}
  uint32_t PortRead(uint16_t offset, unsigned bytes) override {
    if (!Enabled()) return Ones(bytes);
    return fabric_.ConfigRead(Address(), Register(offset), bytes);
  }
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override {
    if (Enabled()) fabric_.ConfigWrite(Address(), Register(offset), bytes, value);
  }

 private:
  bool Enabled() const { return (fabric_.config_address_ & kConfigEnable) != 0; }
  // The cast drops the enable bit and bits 30..24: a latch of 0x80020010 gives address 0x0200,
  // which is 02:00.0, and register 0x10.
  uint16_t Address() const { return static_cast<uint16_t>(fabric_.config_address_ >> 8); }
  uint16_t Register(uint16_t offset) const {
    return static_cast<uint16_t>((fabric_.config_address_ & 0xFC) + offset);
  }
  PcieFabric &fabric_;
};

PcieFabric::PcieFabric()
    : address_port_(std::make_unique<AddressPort>(*this)),
      data_port_(std::make_unique<DataPort>(*this)) {
  auto host = std::make_unique<PcieHostBridge>();
  host_bridge_ = host.get();
  functions_[0] = std::move(host);
}

// Defined here because the unique_ptr members need the complete AddressPort and DataPort types to
// delete them.
PcieFabric::~PcieFabric() = default;

void PcieFabric::Attach(Machine &machine) {
  machine.ClaimMmio(kEcamBase, kEcamSize, this, "PCIe ECAM");
  machine.ClaimPorts(kConfigAddressPort, 1, address_port_.get(), "PCI configuration address");
  machine.ClaimPorts(kConfigDataPort, 4, data_port_.get(), "PCI configuration data");
}

void PcieFabric::Build(const PcieFabricDescription &description, const ModelMaker &model) {
  auto host = std::make_unique<PcieHostBridge>(description.host_bridge);
  host_bridge_ = host.get();
  functions_[0] = std::move(host);
  // Replacing entry 0 destroyed the old bridge, which the cache may still point to.
  last_found_ = {};
  for (const auto &rc : description.root_complexes)
    host_bridge_->SetBusRange(rc.index, rc.first_bus, rc.last_bus);
  for (const auto &d : description.functions) {
    // Both an empty model maker and a null result lead to the generic function. Only that one is
    // loaded here; a model from the maker is placed as returned.
    std::unique_ptr<PcieFunction> function = model ? model(d) : nullptr;
    if (!function) {
      function = std::make_unique<PcieFunction>();
      function->Load(d);
    }
    Place(d.Address(), std::move(function));
  }
  // Runs after the loop because function 0 may be described after its siblings.
  MarkMultiFunctionDevices();
}

// Function 0 of a device with more functions says so in bit 7 of its header type.
void PcieFabric::MarkMultiFunctionDevices() {
  for (const auto &[address, function] : functions_) {
    if ((address & 7) == 0) continue;
    // Clearing the low three bits turns 0x0203 into 0x0200; without a function 0 nothing is
    // marked.
    if (PcieFunction *first = Find(address & ~7))
      first->SetByte(pcie_reg::kHeaderType, first->Byte(pcie_reg::kHeaderType) | 0x80);
  }
}

void PcieFabric::Place(uint16_t address, std::unique_ptr<PcieFunction> function) {
  if (address == 0) throw std::invalid_argument("00:00.0 is the host bridge");
  // A second function at the same address destroys the first, so the cached pointer must go too.
  functions_[address] = std::move(function);
  last_found_ = {};
}

// The null check on the cached pointer matters: an empty cache holds address 0, which is also the
// host bridge's. Misses are not cached.
PcieFunction *PcieFabric::Find(uint16_t address) const {
  // Firmware polls one function over and over (a VPD read): the last one found answers first.
  if (last_found_.function && last_found_.address == address) return last_found_.function;
  auto it = functions_.find(address);
  if (it == functions_.end()) return nullptr;
  last_found_ = {address, it->second.get()};
  return it->second.get();
}

uint32_t PcieFabric::ConfigRead(uint16_t address, uint16_t offset, unsigned bytes) {
  PcieFunction *function = Find(address);
  return function ? function->ConfigRead(offset, bytes) : Ones(bytes);
}

void PcieFabric::ConfigWrite(uint16_t address, uint16_t offset, unsigned bytes, uint32_t value) {
  if (PcieFunction *function = Find(address)) function->ConfigWrite(offset, bytes, value);
}

// ECAM offset: bus in bits 27..20, device 19..15, function 14..12, register 11..0.
uint64_t PcieFabric::MmioRead(uint64_t offset, unsigned bytes) {
  if (bytes == 8) return MmioRead(offset, 4) | MmioRead(offset + 4, 4) << 32;
  // Offset 0x200010 gives address 0x0200 and register 0x10. The 256 MiB window has 28 offset bits,
  // so the 16 left after the shift fit the cast.
  return ConfigRead(static_cast<uint16_t>(offset >> 12), offset & 0xFFF, bytes);
}

void PcieFabric::MmioWrite(uint64_t offset, unsigned bytes, uint64_t value) {
  if (bytes == 8) {
    // The low dword goes first, so a model that acts on writes sees ascending offsets.
    MmioWrite(offset, 4, value & 0xFFFFFFFF);
    MmioWrite(offset + 4, 4, value >> 32);
    return;
  }
  ConfigWrite(static_cast<uint16_t>(offset >> 12), offset & 0xFFF, bytes,
              static_cast<uint32_t>(value));
}

}  // namespace sim
