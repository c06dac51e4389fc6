#include "sim/dxe/smm_communication.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "board_guids.h"
#include "sim/machine/firmware_context.h"
#include "sim/machine/firmware_memory.h"
#include "sim/machine/machine.h"

namespace sim {

namespace {
constexpr size_t kCloseMessageSize = 40;
// Of a longer message, the model keeps this much.
constexpr uint64_t kMostBytesKept = 4096;
}  // namespace

namespace {
constexpr uint64_t kMaxTableBytes = 1 << 16;
// The private record: the lock flag, the closed flag, then the table's address at offset 8.
constexpr uint64_t kPrivateRecordBytes = 16;
// The table's header, up to its end-marker offset at 0x28.
constexpr uint64_t kTableHeaderBytes = 0x30;

// What the SMM side reads of a close message: the private record it names and the table the
// record names, whose end-marker offset bounds the copy. Firmware values, each checked before it
// is read; nothing is allocated here, as a check that ends the boot leaves the frame behind.
struct TableReach {
  const uint8_t *record = nullptr;
  const uint8_t *table = nullptr;
  uint64_t table_bytes = 0;
};

bool PlausibleAddress(uint64_t address) {
  return address != 0 && address <= 0xFFFFFFFFull;
}

TableReach ReachTable(uint64_t private_data, const void *caller) {
  TableReach reach;
  if (!PlausibleAddress(private_data)) return reach;
  reach.record = FirmwareBytes(private_data, kPrivateRecordBytes, FirmwareAccess::kRead,
                               "the close message's AmdS3LibPrivateData record", caller);
  uint64_t table_address;
  std::memcpy(&table_address, reach.record + 8, 8);
  if (!PlausibleAddress(table_address)) return reach;
  const uint8_t *header = FirmwareBytes(table_address, kTableHeaderBytes, FirmwareAccess::kRead,
                                        "the S3 save table of the private record", caller);
  uint64_t end_offset;
  std::memcpy(&end_offset, header + 0x28, 8);
  if (end_offset + 2 > kMaxTableBytes) return reach;
  reach.table = FirmwareBytes(table_address, end_offset + 2, FirmwareAccess::kRead,
                              "the S3 save table of the private record", caller);
  reach.table_bytes = end_offset + 2;
  return reach;
}

}  // namespace

std::set<const EFI_SMM_COMMUNICATION_PROTOCOL *> &SmmCommunication::Live() {
  static std::set<const EFI_SMM_COMMUNICATION_PROTOCOL *> live;
  return live;
}

// The key is the address of a member. Copying is deleted, so that address holds until the
// destructor removes it.
SmmCommunication::SmmCommunication() : interface_{{&Communicate}, this} {
  Live().insert(Protocol());
}
SmmCommunication::~SmmCommunication() {
  Live().erase(Protocol());
}

EFI_STATUS EFIAPI SmmCommunication::Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This,
                                                VOID *CommBuffer, UINTN *CommSize) {
  Machine *machine = Machine::CurrentOrNull();
  const void *caller = __builtin_return_address(0);
  if (machine) machine->Step();
  // All the service reads of the buffer, checked before anything is kept on the host heap.
  if (FirmwareIn(CommSize, "Communicate's size", caller))
    FirmwareIn(static_cast<const uint8_t *>(CommBuffer), "Communicate's buffer", caller,
               std::min<uint64_t>(*CommSize, kMostBytesKept));
  if (!Live().count(This))
    FirmwareContext::ModelFault(
        caller,
        "SMM Communication protocol: Communicate called with This 0x{:X}, not its interface",
        reinterpret_cast<uintptr_t>(This));
  auto *self = reinterpret_cast<const Interface *>(This)->owner;
  std::optional<FaultedCall> call;
  if (machine) call.emplace(machine->GetFaults(), "Communicate");
  if (call && call->Error()) return *call->Error();
  auto finish = [&](EFI_STATUS status) { return call ? call->Finish(status) : status; };
  uint64_t private_data = 0;
  if (CommBuffer && CommSize && *CommSize >= kCloseMessageSize)
    std::memcpy(&private_data, static_cast<const uint8_t *>(CommBuffer) + 32, 8);
  const TableReach reach = ReachTable(private_data, caller);
  Message m;
  if (CommBuffer == nullptr || CommSize == nullptr) {
    m.problems.push_back("no buffer or size");
    self->messages_.push_back(m);
    return finish(EFI_INVALID_PARAMETER);
  }
  m.comm_size = *CommSize;
  const auto *bytes = static_cast<const uint8_t *>(CommBuffer);
  m.bytes.assign(bytes, bytes + std::min<uint64_t>(*CommSize, kMostBytesKept));
  if (*CommSize != kCloseMessageSize) m.problems.push_back("size is not 40");
  if (*CommSize >= kCloseMessageSize) {
    EFI_GUID guid;
    std::memcpy(&guid, bytes, sizeof(guid));
    uint64_t length;
    uint32_t command, reserved;
    std::memcpy(&length, bytes + 16, 8);
    std::memcpy(&command, bytes + 24, 4);
    std::memcpy(&reserved, bytes + 28, 4);
    if (!GuidEquals(guid, gAmdS3SaveSmmCommunicationGuid)) m.problems.push_back("header GUID");
    if (length != 16) m.problems.push_back("message length is not 16");
    if (command != 1 || reserved != 0) m.problems.push_back("payload is not 1, 0");
    m.private_data = private_data;
    if (!reach.record) {
      m.problems.push_back("private record address");
    } else {
      m.lock_flag = reach.record[0];
      if (reach.table) m.table.assign(reach.table, reach.table + reach.table_bytes);
    }
  }
  self->messages_.push_back(m);
  return finish(m.problems.empty() ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

}  // namespace sim
