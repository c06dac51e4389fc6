// A 16550 UART as the debug channels see it: the transmit holding register (register 0) and
// the line status register (register 5), port-mapped at any base or memory-mapped with a
// 4-byte register stride. What it transmits is the board's serial console.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "sim/machine/machine.h"

namespace sim {

class Uart16550 : public PortDevice, public MmioDevice {
 public:
  static constexpr uint8_t kTransmitHoldingEmpty = 0x20;
  static constexpr uint8_t kTransmitterEmpty = 0x40;

  enum class LineStatus { kAlwaysReady, kReadyAfterReads, kNeverReady };
  struct Settings {
    LineStatus line_status = LineStatus::kAlwaysReady;
    // kReadyAfterReads: the Nth line-status read and every later one report ready.
    uint64_t ready_after_reads = 0;
    // After this many transmitted bytes the transmitter never empties again (0 = never stuck).
    uint64_t stuck_after_bytes = 0;
    // Line-status bits reported when ready: both empty bits, or one of them alone (0x20 alone is
    // a transmitter still shifting out its last byte).
    uint8_t ready_bits = kTransmitHoldingEmpty | kTransmitterEmpty;
  };

  explicit Uart16550(Settings settings) : settings_(settings) {}

  // Claims the eight registers at an I/O port base, or 0x20 bytes at a memory address.
  void AttachPorts(Machine &machine, uint16_t base);
  void AttachMmio(Machine &machine, uint64_t base);

  uint32_t PortRead(uint16_t offset, unsigned bytes) override { return ReadRegister(offset); }
  void PortWrite(uint16_t offset, unsigned bytes, uint32_t value) override {
    WriteRegister(offset, static_cast<uint8_t>(value));
  }
  uint64_t MmioRead(uint64_t offset, unsigned bytes) override;
  void MmioWrite(uint64_t offset, unsigned bytes, uint64_t value) override;

  // Register accesses in order: a line-status read ('S') or a transmitted byte ('T').
  struct Access {
    char kind;
    uint8_t value;
  };
  const std::vector<Access> &Accesses() const { return accesses_; }
  const std::string &Console() const { return console_; }
  // The virtual time at which each line of the console began: its first byte was sent.
  const std::vector<uint64_t> &LineStartNs() const { return line_start_ns_; }
  uint64_t LineStatusReads() const { return line_status_reads_; }

 private:
  uint8_t ReadRegister(unsigned reg);
  void WriteRegister(unsigned reg, uint8_t value);
  bool Ready() const;

  Settings settings_;
  Machine *machine_ = nullptr;
  std::string console_;
  std::vector<uint64_t> line_start_ns_;
  std::vector<Access> accesses_;
  uint64_t line_status_reads_ = 0;
};

}  // namespace sim
