/*
 * Plays the receiving side of the S3 save kit's close message: it decodes the message, follows its
 * address to a private record and from there to a table, and keeps copies of what it read. A set
 * of live interfaces, shared by all instances, is consulted before This is turned back into its
 * owner. Failed checks are gathered as text on the message; any of them turns the reply into
 * EFI_INVALID_PARAMETER, but the message is kept all the same.
 */
#include "sim/dxe/smm_communication.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "board_guids.h"
#include "sim/machine/firmware_context.h"
#include "sim/machine/machine.h"

namespace sim {

namespace {
// A 16-byte GUID, an 8-byte length, two 4-byte payload words and an 8-byte address.
constexpr size_t kCloseMessageSize = 40;
}

namespace {
constexpr uint64_t kMaxTableBytes = 1 << 16;

// The SMM side copies the table it was told about; its end-marker offset bounds the copy.
void TakeTable(SmmCommunication::Message &m) {
  const auto *record = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(m.private_data));
  m.lock_flag = record[0];
  uint64_t table_address;
  std::memcpy(&table_address, record + 8, 8);
  // Returning here leaves the table empty without adding a problem; the lock flag has already been
  // taken.
  if (table_address == 0 || table_address > 0xFFFFFFFFull) return;
  const auto *table = reinterpret_cast<const uint8_t *>(static_cast<uintptr_t>(table_address));
  uint64_t end_offset;
  std::memcpy(&end_offset, table + 0x28, 8);
  if (end_offset + 2 > kMaxTableBytes) return;
  // The two extra bytes take in the end marker itself: an offset of 0x100 copies 0x102 bytes.
  m.table.assign(table, table + end_offset + 2);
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
  if (machine) machine->Step();
  if (!Live().count(This))
    FirmwareContext::ModelFault(
        __builtin_return_address(0),
        "SMM Communication protocol: Communicate called with This 0x{:X}, not its interface",
        reinterpret_cast<uintptr_t>(This));
  auto *self = reinterpret_cast<const Interface *>(This)->owner;
  // There is a fault point only when a machine is current; without one, finish passes the status
  // through unchanged. An injected error returns before a message is recorded.
  std::optional<FaultedCall> call;
  if (machine) call.emplace(machine->GetFaults(), "Communicate");
  if (call && call->Error()) return *call->Error();
  auto finish = [&](EFI_STATUS status) { return call ? call->Finish(status) : status; };
  Message m;
  if (CommBuffer == nullptr || CommSize == nullptr) {
    m.problems.push_back("no buffer or size");
    self->messages_.push_back(m);
    return finish(EFI_INVALID_PARAMETER);
  }
  m.comm_size = *CommSize;
  const auto *bytes = static_cast<const uint8_t *>(CommBuffer);
  // At most 4096 bytes are kept, while comm_size holds the size the caller gave.
  m.bytes.assign(bytes, bytes + std::min<uint64_t>(*CommSize, 4096));
  if (*CommSize != kCloseMessageSize) m.problems.push_back("size is not 40");
  // An oversized message is a problem, yet its first 40 bytes are still decoded. A shorter one has
  // no fields read.
  if (*CommSize >= kCloseMessageSize) {
    EFI_GUID guid;
    std::memcpy(&guid, bytes, sizeof(guid));
    uint64_t length, private_data;
    uint32_t command, reserved;
    std::memcpy(&length, bytes + 16, 8);
    std::memcpy(&command, bytes + 24, 4);
    std::memcpy(&reserved, bytes + 28, 4);
    std::memcpy(&private_data, bytes + 32, 8);
    if (!GuidEquals(guid, gAmdS3SaveSmmCommunicationGuid)) m.problems.push_back("header GUID");
    // The length counts what follows the 24-byte header: two 4-byte words and the 8-byte address.
    if (length != 16) m.problems.push_back("message length is not 16");
    if (command != 1 || reserved != 0) m.problems.push_back("payload is not 1, 0");
    m.private_data = private_data;
    if (private_data == 0 || private_data > 0xFFFFFFFFull)
      m.problems.push_back("private record address");
    else
      TakeTable(m);
  }
  self->messages_.push_back(m);
  return finish(m.problems.empty() ? EFI_SUCCESS : EFI_INVALID_PARAMETER);
}

}  // namespace sim
