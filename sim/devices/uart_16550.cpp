/*
 * Models the sending side of a serial port: bytes written to register 0 form the console text, and
 * reads of register 5 tell whether the transmitter is ready. Port and memory accesses meet in
 * ReadRegister and WriteRegister, so both kinds share one console and one access log.
 */
#include "sim/devices/uart_16550.h"

namespace sim {

namespace {
constexpr unsigned kRegTransmitHolding = 0;
constexpr unsigned kRegLineStatus = 5;
constexpr unsigned kMmioStride = 4;
constexpr size_t kAccessLogCap = 1u << 20;
}  // namespace

void Uart16550::AttachPorts(Machine &machine, uint16_t base) {
  machine_ = &machine;
  machine.ClaimPorts(base, 8, this, "UART 16550");
}

void Uart16550::AttachMmio(Machine &machine, uint64_t base) {
  machine_ = &machine;
  machine.ClaimMmio(base, 8 * kMmioStride, this, "UART 16550 (memory-mapped)");
}

uint64_t Uart16550::MmioRead(uint64_t offset, unsigned bytes) {
  // Offset 0x14 is register 5; an offset between registers reads as 0.
  return offset % kMmioStride == 0 ? ReadRegister(static_cast<unsigned>(offset / kMmioStride)) : 0;
}

void Uart16550::MmioWrite(uint64_t offset, unsigned bytes, uint64_t value) {
  if (offset % kMmioStride == 0)
    WriteRegister(static_cast<unsigned>(offset / kMmioStride), static_cast<uint8_t>(value));
}

bool Uart16550::Ready() const {
  // The stuck limit overrides every line-status mode.
  if (settings_.stuck_after_bytes != 0 && console_.size() >= settings_.stuck_after_bytes)
    return false;
  switch (settings_.line_status) {
    case LineStatus::kAlwaysReady:
      return true;
    case LineStatus::kReadyAfterReads:
      return line_status_reads_ >= settings_.ready_after_reads;
    case LineStatus::kNeverReady:
      return false;
  }
  return false;
}

uint8_t Uart16550::ReadRegister(unsigned reg) {
  if (reg != kRegLineStatus) return 0;
  // Counted before Ready() looks, so with ready_after_reads at 3 the third read itself reports
  // ready.
  ++line_status_reads_;
  uint8_t status = Ready() ? settings_.ready_bits : 0;
  if (accesses_.size() < kAccessLogCap) accesses_.push_back({'S', status});
  return status;
}

void Uart16550::WriteRegister(unsigned reg, uint8_t value) {
  if (reg != kRegTransmitHolding) return;
  if (console_.empty() || console_.back() == '\n')
    line_start_ns_.push_back(machine_ ? machine_->NowNs() : 0);
  console_.push_back(static_cast<char>(value));
  // The cap limits the access log only; the console keeps growing.
  if (accesses_.size() < kAccessLogCap) accesses_.push_back({'T', value});
}

}  // namespace sim
