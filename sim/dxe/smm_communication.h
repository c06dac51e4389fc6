// The SMM Communication protocol of the virtual platform, as the S3 save kit's SMM counterpart
// answers it: checks the close message it is handed, keeps a copy of it and of the table and
// private record it points at.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

#include "uefi/boot_services.h"

namespace sim {

class SmmCommunication {
 public:
  SmmCommunication();
  ~SmmCommunication();
  SmmCommunication(const SmmCommunication &) = delete;
  SmmCommunication &operator=(const SmmCommunication &) = delete;
  EFI_SMM_COMMUNICATION_PROTOCOL *Protocol() { return &interface_.protocol; }

  struct Message {
    std::vector<uint8_t> bytes;  // the whole buffer as handed over (CommSize bytes)
    uint64_t comm_size = 0;
    std::vector<std::string> problems;  // checks of the close message that failed
    uint64_t private_data = 0;
    uint8_t lock_flag = 0;
    // The S3 save table as the SMM side read it during the call, up to its end marker.
    std::vector<uint8_t> table;
  };
  const std::vector<Message> &Messages() const { return messages_; }

 private:
  static EFI_STATUS EFIAPI Communicate(const EFI_SMM_COMMUNICATION_PROTOCOL *This, VOID *CommBuffer,
                                       UINTN *CommSize);
  // The protocol first, so that This leads back to the model.
  struct Interface {
    EFI_SMM_COMMUNICATION_PROTOCOL protocol;
    SmmCommunication *owner;
  } interface_;
  std::vector<Message> messages_;
  // The interfaces of the models alive, so that a wrong This is caught before it is followed.
  static std::set<const EFI_SMM_COMMUNICATION_PROTOCOL *> &Live();
};

}  // namespace sim
