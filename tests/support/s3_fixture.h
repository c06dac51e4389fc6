// Fixture for the S3 save kit: a boot with the PCD protocol and the SMM Communication protocol
// installed, halts that return, and an S3 save table another module would have built.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "board_tokens.h"
#include "policy/amd_s3_save.h"
#include "policy/driver_entry.h"
#include "sim/boot/debug_board.h"
#include "sim/dxe/smm_communication.h"
#include "support/board_fixture.h"
#include "support/debug_output_helpers.h"

namespace test {

class S3Test : public BoardTest {
 protected:
  static constexpr size_t kTableSize = 0x100;
  static constexpr uint64_t kBoundary = 0x80;
  static constexpr uint64_t kEnd = 0xF0;

  // MSR 0xC0010058 bit 0 set as on a configured board; the platform's DXE services present.
  sim::Boot &Ready() {
    config.cpu.msrs[kMsrMmioConfigBase] = 0xE0000021;
    sim::Boot &b = NewBoot();
    b.tokens.Activate(&b.machine, "dxe");
    b.dxe->InstallProtocol(gPcdProtocolGuid, b.tokens.Protocol(), "platform");
    sim::InstallSmmCommunication(b);
    return b;
  }
  EFI_STATUS Construct() {
    EFI_STATUS status = EFI_DEVICE_ERROR;
    Firmware([&] {
      UseServiceTables(boot());
      status = AmdS3SaveLibConstructor(boot().dxe->ImageHandle(), boot().dxe->SystemTable());
    });
    return status;
  }
  // A table from pool, as the kit's save operations leave it, recorded in the private record.
  uint8_t *AddTable(bool signature_ok = true, bool boundary_ok = true) {
    VOID *table = nullptr;
    EXPECT_EQ(boot().dxe->SystemTable()->BootServices->AllocatePool(EfiBootServicesData, kTableSize,
                                                                    &table),
              EFI_SUCCESS);
    auto *t = static_cast<uint8_t *>(table);
    std::memset(t, 0x5A, kTableSize);
    uint32_t sig = signature_ok ? kS3TableSignature : 0x54335342;
    uint32_t marker = boundary_ok ? kS3TableBoundaryMarker : 0x01558845;
    std::memcpy(t, &sig, 4);
    std::memcpy(t + 0x20, &kBoundary, 8);
    std::memcpy(t + 0x28, &kEnd, 8);
    std::memcpy(t + kBoundary, &marker, 4);
    Record()->TableAddress = reinterpret_cast<uintptr_t>(t);
    return t;
  }
  AMD_S3_LIB_PRIVATE_DATA *Record() {
    return reinterpret_cast<AMD_S3_LIB_PRIVATE_DATA *>(
        static_cast<uintptr_t>(boot().tokens.Get(kTokenS3PrivateData)));
  }
  void ReadyToBoot() {
    Firmware([&] { boot().dxe->SignalGroup(gEfiEventReadyToBootGuid); });
  }
  uint8_t *CommBuffer() { return static_cast<uint8_t *>(boot().s3_comm_buffer); }
};

}  // namespace test
