/*
 * Gives a boot its debug hardware and plays the platform's part in the S3 save kit, as the board's
 * configuration asks. AttachDebugDevices comes first: it creates the devices through the boot and
 * leaves pointers to them there, and InstallSmmCommunication later publishes the one in boot.smm.
 * BuildS3SaveTable finds the private record through a token, so it can succeed only once that
 * token holds an address, and it leaves its outcome as text in boot.record.s3_table.
 */
#include "sim/boot/debug_board.h"

#include <fmt/format.h>

#include <cstring>

#include "board_tokens.h"
#include "sim/boot/boot.h"
#include "sim/devices/hdt_debugger.h"
#include "sim/devices/post_code_display.h"
#include "sim/devices/redirect_capture.h"
#include "sim/devices/uart_16550.h"
#include "sim/dxe/smm_communication.h"
#include "sim/machine/firmware_memory.h"

namespace sim {

namespace {

constexpr size_t kS3TableSize = 0x100;
constexpr uint64_t kS3BoundaryOffset = 0x80;
constexpr uint64_t kS3EndOffset = 0xF0;
constexpr size_t kCommBufferSize = 64;
// The private record: the lock flag, the closed flag, then the table's address at offset 8.
constexpr uint64_t kPrivateRecordBytes = 16;

// A line_status that is neither of the two strings keeps the default of Uart16550::Settings; it is
// not reported.
Uart16550::Settings UartSettings(const BoardConfig::Uart &u) {
  Uart16550::Settings s;
  if (u.line_status == "after_reads") s.line_status = Uart16550::LineStatus::kReadyAfterReads;
  if (u.line_status == "never") s.line_status = Uart16550::LineStatus::kNeverReady;
  s.ready_after_reads = u.ready_after_reads;
  s.stuck_after_bytes = u.stuck_after_bytes;
  return s;
}

void Put32(uint8_t *at, uint32_t v) {
  std::memcpy(at, &v, 4);
}
void Put64(uint8_t *at, uint64_t v) {
  std::memcpy(at, &v, 8);
}

}  // namespace

// The POST-code display has to be in boot.post_codes by now, or the redirect capture attaches to
// the port itself even where the display uses it.
void AttachDebugDevices(Boot &boot) {
  const BoardConfig &c = boot.config;
  if (c.uart.present) {
    boot.uart = &boot.Add<Uart16550>(UartSettings(c.uart));
    if (c.uart.memory_mapped)
      boot.uart->AttachMmio(boot.machine, c.uart.base);
    else
      boot.uart->AttachPorts(boot.machine, static_cast<uint16_t>(c.uart.base));
  }
  if (c.redirect.present) {
    boot.redirect = &boot.Add<RedirectCapture>();
    RedirectCapture *capture = boot.redirect;
    // When the display already owns the port, the capture listens to the writes the display sees
    // instead of attaching to the same port a second time.
    if (boot.post_codes && c.redirect.port == PostCodeDisplay::kPostCodePort)
      boot.post_codes->listeners.push_back(
          [capture](const PostCodeDisplay::Write &w) { capture->Observe(w.bytes, w.value); });
    else
      capture->Attach(boot.machine, c.redirect.port);
  }
  if (c.hdt.attached) {
    boot.hdt = &boot.Add<HdtDebugger>();
    boot.hdt->Attach(boot.machine);
  }
  // Set whether or not a debugger is attached, so a board can preset the registers alone.
  boot.machine.Cpu().dr2 = c.hdt.dr2;
  boot.machine.Cpu().dr3 = c.hdt.dr3;
  // Token 585 is the platform's: a buffer for the close message unless the board names one.
  if (c.s3.comm_buffer && !c.tokens.count(kTokenS3CommBuffer)) {
    boot.s3_comm_buffer =
        boot.machine.Memory().Allocate(kCommBufferSize, LowMemory::kFirmwareDataTag);
    boot.tokens.Preset(kTokenS3CommBuffer, reinterpret_cast<uintptr_t>(boot.s3_comm_buffer));
  }
  // Created on every board; the configuration decides later whether its protocol is published.
  boot.smm = &boot.Add<SmmCommunication>();
}

void InstallSmmCommunication(Boot &boot) {
  if (boot.config.s3.smm_communication)
    boot.dxe->InstallProtocol(gEfiSmmCommunicationProtocolGuid, boot.smm->Protocol(), "platform");
}

void BuildS3SaveTable(Boot &boot) {
  const auto &s3 = boot.config.s3;
  std::optional<std::string> &out = boot.record.s3_table;
  uint64_t record = boot.tokens.Get(kTokenS3PrivateData);
  if (!s3.table || record == 0) {
    // With the table wanted, the missing record is the reason; otherwise the board has no table at
    // all.
    out = s3.table ? "no private record to record it in" : "none";
    return;
  }
  VOID *table = nullptr;
  if (EFI_ERROR(boot.dxe->SystemTable()->BootServices->AllocatePool(EfiBootServicesData,
                                                                    kS3TableSize, &table))) {
    out = "allocation failed";
    return;
  }
  auto *t = static_cast<uint8_t *>(table);
  // AllocatePool does not clear the memory, so the bytes between the fields would hold leftovers.
  std::memset(t, 0, kS3TableSize);
  // The invalid signature differs in its lowest byte alone, 0x00 for 0x41, so a check has to
  // compare all four bytes.
  Put32(t, s3.signature_valid ? 0x54335341 : 0x54335300);
  Put64(t + 0x20, kS3BoundaryOffset);
  Put64(t + 0x28, kS3EndOffset);
  // Lies where the field at 0x20 points, 0x80 bytes into the table.
  Put32(t + kS3BoundaryOffset, s3.boundary_valid ? 0x01558844 : 0x01558800);
  // The record is where the firmware's token says: a firmware value, checked before the write.
  Put64(FirmwareBytes(record, kPrivateRecordBytes, FirmwareAccess::kWrite,
                      "token 584 (the AmdS3LibPrivateData record)") +
            8,
        reinterpret_cast<uintptr_t>(t));
  // Set last, so an address in the record means the table was built and recorded.
  out = fmt::format("0x{:X}", reinterpret_cast<uintptr_t>(t));
}

}  // namespace sim
