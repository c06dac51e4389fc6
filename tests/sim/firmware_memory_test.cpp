// What the firmware computes is outside input: every kind of value the board uses as an address
// (a token, a record's field, a descriptor, an interface, a buffer handed to a service, a
// function to call) is checked against firmware memory first. A value that points at the host's
// own memory ends the boot as a fault naming the value and the address, and the host memory it
// points at is left as it was.
#include "sim/machine/firmware_memory.h"

#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "board_guids.h"
#include "board_tokens.h"
#include "pei/pei_board_test.h"
#include "sim/boot/debug_board.h"
#include "sim/dxe/heap_buffer_list.h"
#include "sim/dxe/smm_communication.h"
#include "sim/report/hob_halt_report.h"

namespace {

constexpr uint8_t kUntouched = 0x5C;
// Below 4 GiB and outside every slot of firmware memory.
constexpr uint64_t kNotFirmwareBelow4G = 0x80001230;

class FirmwareMemoryTest : public test::PeiBoardTest {
 public:
  using test::PeiBoardTest::boot;
  using test::PeiBoardTest::Firmware;
  EFI_BOOT_SERVICES *Bs() { return boot().dxe->SystemTable()->BootServices; }
  const EFI_PEI_SERVICES **Pei() { return const_cast<const EFI_PEI_SERVICES **>(Services()); }
  // Room in firmware memory, filled with a pattern.
  uint8_t *Room(size_t bytes) {
    auto *room = static_cast<uint8_t *>(boot().machine.Memory().Allocate(bytes));
    std::memset(room, 0, bytes);
    return room;
  }

  // Memory of the host's own, which the firmware points at; the test checks it stays as it was.
  std::vector<uint8_t> host = std::vector<uint8_t>(256, kUntouched);
  uint64_t HostAddress() const { return reinterpret_cast<uintptr_t>(host.data()); }
  uint64_t named = 0;
};

EFI_STATUS EFIAPI IgnoresTheNotification(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return EFI_SUCCESS;
}

TEST_F(FirmwareMemoryTest, AValueThatPointsAtTheHostEndsTheBootNamingIt) {
  struct Row {
    const char *name;
    // Hands the value over, after saying in `named` which address the complaint names (the
    // boot ends inside the call).
    std::function<void(FirmwareMemoryTest &)> hand;
    const char *complaint;  // the value named, before "is 0x<address>"
  };
  const Row rows[] = {
      {"a token used as an address",
       [](FirmwareMemoryTest &t) {
         t.named = t.HostAddress();
         t.boot().tokens.Set(kTokenS3PrivateData, t.HostAddress(), 8);
         sim::BuildS3SaveTable(t.boot());
       },
       "token 584 (the AmdS3LibPrivateData record)"},
      {"a field of a record the firmware hands over",
       [](FirmwareMemoryTest &t) {
         uint8_t *message = t.Room(40);
         std::memcpy(message, &gAmdS3SaveSmmCommunicationGuid, sizeof(EFI_GUID));
         // The SMM side takes a record only below 4 GiB, where the host keeps nothing.
         uint64_t length = 16, record = kNotFirmwareBelow4G;
         std::memcpy(message + 16, &length, 8);
         message[24] = 1;
         std::memcpy(message + 32, &record, 8);
         t.named = record;
         auto *size = reinterpret_cast<UINTN *>(t.Room(sizeof(UINTN)));
         *size = 40;
         t.boot().smm->Protocol()->Communicate(t.boot().smm->Protocol(), message, size);
       },
       "the close message's AmdS3LibPrivateData record"},
      {"a descriptor's pointer",
       [](FirmwareMemoryTest &t) {
         auto *d =
             reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(t.Room(sizeof(EFI_PEI_PPI_DESCRIPTOR)));
         d->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
         d->Guid = reinterpret_cast<EFI_GUID *>(t.HostAddress());
         t.named = t.HostAddress();
         (*t.Pei())->InstallPpi(t.Pei(), d);
       },
       "a descriptor's GUID"},
      {"an interface the firmware installed",
       [](FirmwareMemoryTest &t) {
         auto *handle = reinterpret_cast<EFI_HANDLE *>(t.Room(sizeof(EFI_HANDLE)));
         t.named = t.HostAddress();
         t.Bs()->InstallProtocolInterface(handle, &gBoardHookProtocolGuid, EFI_NATIVE_INTERFACE,
                                          reinterpret_cast<VOID *>(t.HostAddress()));
         t.boot().ConsultBoardHookProtocol();
       },
       "the board-hook protocol's interface"},
      {"a buffer handed to a service",
       [](FirmwareMemoryTest &t) {
         t.named = t.HostAddress();
         t.Bs()->SetMem(reinterpret_cast<VOID *>(t.HostAddress()), 16, 0);
       },
       "SetMem's buffer"},
      {"a buffer in firmware memory with a size past it",
       [](FirmwareMemoryTest &t) {
         uint8_t *room = t.Room(16);
         t.named = reinterpret_cast<uintptr_t>(room);
         t.Bs()->CopyMem(room, room, uint64_t{1} << 40);
       },
       "CopyMem's destination"},
      {"a null buffer with a size",
       [](FirmwareMemoryTest &t) {
         t.named = 0;
         t.Bs()->SetMem(nullptr, 16, 0);
       },
       "SetMem's buffer"},
      {"where a service is to write its result",
       [](FirmwareMemoryTest &t) {
         t.named = t.HostAddress();
         t.Bs()->LocateProtocol(&gPcdProtocolGuid, nullptr,
                                reinterpret_cast<VOID **>(t.HostAddress()));
       },
       "LocateProtocol's interface pointer"},
      {"a string handed to a service",
       [](FirmwareMemoryTest &t) {
         auto *ppi = static_cast<const EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(
             t.boot().pei->Locate(gEfiPeiReadOnlyVariable2PpiGuid));
         auto *size = reinterpret_cast<UINTN *>(t.Room(sizeof(UINTN)));
         t.named = t.HostAddress();
         ppi->GetVariable(ppi, reinterpret_cast<const CHAR16 *>(t.HostAddress()),
                          &gSetupVariableGuid, nullptr, size, nullptr);
       },
       "GetVariable's name"},
      {"a function the platform is to call",
       [](FirmwareMemoryTest &t) {
         auto *event = reinterpret_cast<EFI_EVENT *>(t.Room(sizeof(EFI_EVENT)));
         t.named = t.HostAddress();
         t.Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK,
                             reinterpret_cast<EFI_EVENT_NOTIFY>(t.HostAddress()), nullptr, event);
         t.Bs()->SignalEvent(*event);
       },
       "the event notify function to call"},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    NewBoot();
    std::fill(host.begin(), host.end(), kUntouched);
    named = 0;
    sim::BootEnd end = Firmware([&] { row.hand(*this); });
    EXPECT_EQ(end.kind, sim::BootEnd::kFault) << end.detail;
    EXPECT_NE(end.detail.find(fmt::format("{} is 0x{:X}", row.complaint, named)), std::string::npos)
        << end.detail;
    EXPECT_EQ(host, std::vector<uint8_t>(host.size(), kUntouched));
  }
}

// The same values in firmware memory go through: the check refuses only what is not the
// firmware's.
TEST_F(FirmwareMemoryTest, TheSameCallsInFirmwareMemoryGoThrough) {
  NewBoot();
  sim::BootEnd end = Firmware([&] {
    uint8_t *room = Room(64);
    Bs()->SetMem(room, 64, 0x11);
    Bs()->CopyMem(room + 32, room, 32);
    auto *descriptor =
        reinterpret_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(Room(sizeof(EFI_PEI_NOTIFY_DESCRIPTOR)));
    descriptor->Flags =
        EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
    descriptor->Guid = const_cast<EFI_GUID *>(&gPcdPpiGuid);  // the program's own constant
    descriptor->Notify = &IgnoresTheNotification;
    (*Pei())->NotifyPpi(Pei(), descriptor);
  });
  EXPECT_EQ(end.kind, sim::BootEnd::kCompleted) << end.detail;
}

// A descriptor list the core cannot read to its end is a fault: one that never says it ends is
// cut where the core stops reading, and a descriptor without a GUID has nothing to install.
TEST_F(FirmwareMemoryTest, ADescriptorListTheCoreCannotReadIsAFault) {
  constexpr size_t kMany = 100;
  struct Row {
    size_t length;
    bool without_guid;
    const char *complaint;
  };
  for (const Row &row : {Row{kMany + 1, false, "InstallPpi was handed a list without an end"},
                         Row{1, true, "InstallPpi was handed a descriptor without a GUID"}}) {
    SCOPED_TRACE(row.complaint);
    NewBoot();
    sim::BootEnd end = Firmware([&] {
      auto *list =
          reinterpret_cast<EFI_PEI_PPI_DESCRIPTOR *>(Room(kMany * sizeof(EFI_PEI_PPI_DESCRIPTOR)));
      for (size_t i = 0; i < kMany; ++i) {
        list[i].Flags = EFI_PEI_PPI_DESCRIPTOR_PPI |
                        (i + 1 == row.length ? EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST : 0);
        list[i].Guid = row.without_guid ? nullptr : const_cast<EFI_GUID *>(&gPcdPpiGuid);
      }
      (*Pei())->InstallPpi(Pei(), list);
    });
    EXPECT_EQ(end.kind, sim::BootEnd::kFault);
    EXPECT_NE(end.detail.find(row.complaint), std::string::npos) << end.detail;
  }
}

// After the boot, the report reads what the firmware left only where firmware memory holds it:
// a heap-buffer list whose link leads to the host reads as no buffers, not the host's bytes.
TEST_F(FirmwareMemoryTest, TheReportReadsALinkToTheHostAsTheEndOfTheList) {
  NewBoot();
  uint8_t *interface = Room(24);
  uint64_t link = HostAddress();
  std::memcpy(interface + 8, &link, 8);
  boot().dxe->InstallProtocol(gHeapBufferListProtocolGuid, interface, "module");
  nlohmann::json report = sim::HeapBufferListReport(*boot().dxe, boot().machine);
  EXPECT_TRUE(report["buffers"].empty()) << report.dump(2);
}

}  // namespace
