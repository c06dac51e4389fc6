// The S3 save kit's close over a fuzzed S3 save table, as another module's save operations could
// leave it: any size, any bytes, the signature and the boundary marker right or not, the
// boundary and end-marker offsets anywhere behind the table's header; with or without a buffer
// for the close message, the SMM Communication protocol, a ready-to-lock before the constructor,
// MSR 0xC0010058 bit 0, and chosen calls of the services the kit uses failing.
//
// The boot ends normally; the close writes nothing of the table but the two end-marker bytes,
// and those only when the signature and the boundary marker hold; it writes nothing of the
// message buffer but the 40 message bytes; a table counts as closed only when it was sound and
// its message went out, whole. The table sits in a pool block with poisoned memory behind it.
//
// Input: options byte (bit 0: right signature; bit 1: the boundary marker in place; bit 2: a
// message buffer; bit 3: the SMM Communication protocol; bit 4: ready-to-lock before the
// constructor; bit 5: MSR bit 0 clear), size word, boundary word, end word, a fault count byte
// and as many faults (service, call, status bytes), then the table's bytes.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <vector>

#include "board_guids.h"
#include "board_tokens.h"
#include "fuzz_support.h"
#include "policy/amd_s3_save.h"
#include "sim/boot/debug_board.h"
#include "sim/dxe/smm_communication.h"
#include "sim/machine/faults.h"
#include "support/debug_output_helpers.h"

namespace {

constexpr size_t kHeader = 0x30;
constexpr size_t kMaxTable = 0x400;
constexpr size_t kMessageBuffer = 64;  // what the board gives for token 585
const char *const kFaultServices[] = {
    "CloseEvent",     "CreateEvent", "CreateEventEx", "SignalEvent",  "RegisterProtocolNotify",
    "LocateProtocol", "FreePool",    "Communicate",   "AllocatePool", "PcdSet64"};

void Put32(uint8_t *at, uint32_t v) {
  std::memcpy(at, &v, 4);
}
void Put64(uint8_t *at, uint64_t v) {
  std::memcpy(at, &v, 8);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t options = in.Byte();
  // The markers lie behind the header, where the kit's save operations put them.
  size_t tableSize = kHeader + 4 + in.Word() % (kMaxTable - kHeader - 4);
  uint64_t boundary = kHeader + in.Word() % (tableSize - kHeader - 3);
  uint64_t endOffset = kHeader + in.Word() % (tableSize - kHeader - 1);
  sim::BoardConfig config;
  for (unsigned n = in.Byte() % 4; n > 0; --n) {
    sim::CallFault fault;
    fault.service = kFaultServices[in.Byte() % std::size(kFaultServices)];
    fault.call = 1 + in.Byte() % 4;
    uint8_t status = in.Byte();
    fault.from_on = (status & 0x80) != 0;
    fault.status = sim::StatusNames()[status % sim::StatusNames().size()].second;
    fault.null_interface = fault.service == "LocateProtocol" && (status & 0x40) != 0;
    config.faults.calls.push_back(fault);
  }
  std::vector<uint8_t> table = in.Padded(tableSize);
  bool signatureRight = (options & 1) != 0;
  Put32(table.data(), signatureRight ? kS3TableSignature : kS3TableSignature ^ 0x100);
  Put64(table.data() + 0x20, boundary);
  Put64(table.data() + 0x28, endOffset);
  if ((options & 2) != 0) Put32(table.data() + boundary, kS3TableBoundaryMarker);
  uint32_t signature, marker;
  std::memcpy(&signature, table.data(), 4);
  std::memcpy(&marker, table.data() + boundary, 4);
  bool sound = signature == kS3TableSignature && marker == kS3TableBoundaryMarker;

  config.cpu.msrs[kMsrMmioConfigBase] = (options & 32) != 0 ? 0xE0000020 : 0xE0000021;
  config.s3.table = false;
  config.s3.comm_buffer = (options & 4) != 0;
  config.s3.smm_communication = (options & 8) != 0;
  fuzz::Board board(config);
  sim::Boot &boot = board.boot();
  test::UseServiceTables(boot);

  sim::BootEnd end = board.Firmware([&] {
    boot.tokens.Activate(&boot.machine, "dxe");
    boot.dxe->InstallProtocol(gPcdProtocolGuid, boot.tokens.Protocol(), "platform");
    sim::InstallSmmCommunication(boot);
    if ((options & 16) != 0)
      boot.dxe->InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "platform");
    AmdS3SaveLibConstructor(boot.dxe->ImageHandle(), boot.dxe->SystemTable());
  });
  fuzz::Check(end.kind == sim::BootEnd::kCompleted, "the constructor ended the boot");

  // Another module's save operations: the table in pool, its address in the shared record.
  auto *record = reinterpret_cast<AMD_S3_LIB_PRIVATE_DATA *>(
      static_cast<uintptr_t>(boot.tokens.Get(kTokenS3PrivateData)));
  VOID *block = nullptr;
  if (record == nullptr || EFI_ERROR(boot.dxe->SystemTable()->BootServices->AllocatePool(
                               EfiBootServicesData, tableSize, &block)))
    return 0;
  auto *placed = static_cast<uint8_t *>(block);
  std::copy(table.begin(), table.end(), placed);
  record->TableAddress = reinterpret_cast<uintptr_t>(placed);

  end = board.Firmware([&] {
    if ((options & 16) == 0)
      boot.dxe->InstallProtocol(gEfiDxeSmmReadyToLockProtocolGuid, nullptr, "platform");
    boot.dxe->SignalGroup(gEfiEventReadyToBootGuid);
  });
  fuzz::Check(end.kind == sim::BootEnd::kCompleted, "the close ended the boot");

  // The table may have gone back to the pool: read it as it was left there.
  std::vector<uint8_t> after = fuzz::ReadReturnedMemory(placed, tableSize);
  for (size_t i = 0; i < tableSize; ++i) {
    bool marker = sound && i >= endOffset && i < endOffset + 2;
    fuzz::Check(marker ? after[i] == 0xFF || after[i] == table[i] : after[i] == table[i],
                "the close wrote a byte of the table that is not its end marker");
  }

  auto *buffer = static_cast<const uint8_t *>(boot.s3_comm_buffer);
  if (buffer != nullptr)
    for (size_t i = 40; i < kMessageBuffer; ++i)
      fuzz::Check(buffer[i] == 0, "the close wrote past the 40 bytes of its message");
  if (record->TableClosed != 0) {
    fuzz::Check(sound && buffer != nullptr && config.s3.smm_communication,
                "a table counted as closed that was not sound or had no way to SMM");
    fuzz::Check(after[endOffset] == 0xFF && after[endOffset + 1] == 0xFF,
                "a table closed without its end marker");
    // The flag follows the call whatever Communicate answers; without faults it took the message.
    if (config.faults.calls.empty())
      fuzz::Check(!boot.smm->Messages().empty() && boot.smm->Messages().back().bytes ==
                                                       std::vector<uint8_t>(buffer, buffer + 40),
                  "a table closed without its message");
  }

  // Without faults the halts are exactly the ones the table and the platform call for.
  if (!config.faults.calls.empty() || (options & 32) != 0) return 0;
  std::vector<uint32_t> want;
  if (signature != kS3TableSignature)
    want = {0x90672};
  else if (!sound)
    want = {0x90677};
  else if (buffer == nullptr)
    want = {0x90821};
  else if (!config.s3.smm_communication)
    want = {0x90835};
  fuzz::Check(test::HaltCodes(boot) == want, "halts other than the close calls for");
  fuzz::Check((record->TableClosed != 0) == (sound && buffer && config.s3.smm_communication),
              "a sound table with a way to SMM not closed");
  return 0;
}
