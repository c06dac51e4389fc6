// Fault injection at chosen calls, every fault point wired to its service, the models' checks of
// interface pointers and token widths, and the bounds that end a boot that never finishes.
#include "sim/machine/faults.h"

#include <gtest/gtest.h>

#include <functional>
#include <set>
#include <string>
#include <vector>

#include "board_guids.h"
#include "board_tokens.h"
#include "hw/hw.h"
#include "pei/pei_board_test.h"
#include "sim/boot/debug_board.h"
#include "sim/dxe/setup_control_service.h"
#include "sim/dxe/smbios_table_service.h"

// The callers the models name when they catch a wrong pointer or width. Outside any anonymous
// namespace, so that they carry names of their own.
namespace caught {

using Services = const EFI_PEI_SERVICES **;

// A notify callback in which the boot ends, as a fault or a reset ends it on hardware.
__attribute__((noinline)) EFI_STATUS EFIAPI EndsTheBootInANotify(EFI_PEI_SERVICES **,
                                                                 EFI_PEI_NOTIFY_DESCRIPTOR *,
                                                                 VOID *) {
  // The address passed is that of whoever called this callback. No return follows, because control
  // leaves the callback here and its callers' frames are never resumed.
  sim::FirmwareContext::ModelFault(__builtin_return_address(0), "the callback ends the boot");
}
// Takes the services pointer twice: `real` reaches the function table, `given` is the argument
// under test, so a wrong one still arrives at the model. The helpers are kept out of line because
// a fault names the function that made the call, and inlined into a lambda they would lose that
// name.
__attribute__((noinline)) EFI_STATUS CallsLocatePpi(Services real, Services given) {
  VOID *ppi = nullptr;
  return (*real)->LocatePpi(given, &gPcdPpiGuid, 0, nullptr, &ppi);
}
// The same split for interfaces: `ppi` is called through, and `as_this` is what the model gets to
// check.
__attribute__((noinline)) EFI_STATUS CallsGetVariable(
    EFI_PEI_READ_ONLY_VARIABLE2_PPI *ppi, const EFI_PEI_READ_ONLY_VARIABLE2_PPI *as_this) {
  UINT8 data[8];
  UINTN size = sizeof data;
  return ppi->GetVariable(as_this, u"Setup", &gSetupVariableGuid, nullptr, &size, data);
}
// Both the services pointer and This can be wrong here, so two rows of the pointer test share this
// helper.
__attribute__((noinline)) EFI_STATUS CallsStall(Services services, EFI_PEI_STALL_PPI *ppi,
                                                const EFI_PEI_STALL_PPI *as_this) {
  return ppi->Stall(services, as_this, 10);
}
__attribute__((noinline)) EFI_STATUS CallsSmbusExecute(EFI_PEI_SMBUS2_PPI *ppi,
                                                       const EFI_PEI_SMBUS2_PPI *as_this) {
  EFI_SMBUS_DEVICE_ADDRESS address{0x74};
  UINT8 data = 0;
  UINTN length = 1;
  return ppi->Execute(as_this, address, 0, EfiSmbusWriteByte, FALSE, &length, &data);
}
__attribute__((noinline)) EFI_STATUS CallsIpmiSendCommand(IPMI_TRANSPORT_PPI *ppi,
                                                          IPMI_TRANSPORT_PPI *as_this) {
  UINT8 request[4] = {0x05, 0xE2, 0x01, 0x00};
  UINT8 response[10];
  UINT8 size = sizeof response;
  return ppi->SendCommand(as_this, 0x06, 0, 0x52, request, sizeof request, response, &size);
}
__attribute__((noinline)) EFI_STATUS CallsReadByte(BYTE_ACCESS_PPI *ppi, Services given) {
  UINT8 value = 0;
  return ppi->ReadByte(given, 5, 0x71, 0, &value);
}
__attribute__((noinline)) EFI_STATUS CallsBindChannel(CHANNEL_SETTINGS_PPI *ppi, Services given) {
  return ppi->BindChannel(given, 0x05, 0xE2, 0x02, kTokenChannel2Option);
}
__attribute__((noinline)) EFI_STATUS CallsProgramChannel(CHANNEL_PROGRAMMING_PPI *ppi,
                                                         Services given) {
  UINT8 block[60] = {};
  return ppi->ProgramChannel(given, 0x05, 0xE2, 0x02, block, 5);
}
__attribute__((noinline)) EFI_STATUS CallsCommunicate(
    EFI_SMM_COMMUNICATION_PROTOCOL *smm, const EFI_SMM_COMMUNICATION_PROTOCOL *as_this) {
  UINT8 buffer[40] = {};
  UINTN size = sizeof buffer;
  return smm->Communicate(as_this, buffer, &size);
}
// The token is the variable here: the access is 8 bits wide whatever token is passed, which lets a
// row pair it with a wider one.
__attribute__((noinline)) EFI_STATUS CallsSet8(PCD_PPI *pcd, UINTN token) {
  return pcd->Set8(token, 0xFF);
}
__attribute__((noinline)) UINT64 CallsGet8(PCD_PPI *pcd, UINTN token) {
  return pcd->Get8(token);
}
__attribute__((noinline)) UINT64 CallsGet64(PCD_PPI *pcd, UINTN token) {
  return pcd->Get64(token);
}

}  // namespace caught

namespace {

using sim::BootEnd;
using sim::CallFault;
using sim::Faults;

// Drives the fault bookkeeping directly, with no board and no boot: each row makes four calls of
// Stall against a fresh Faults and checks which are hit, what they return and what is recorded.
TEST(Faults, ChosenCallsFailAndEveryOtherCallGoesThrough) {
  struct Row {
    const char *name;
    std::vector<CallFault> calls;
    // A status for each call of the named service, used where no entry of `calls` picks that call.
    std::map<std::string, EFI_STATUS> every;
    // EFI error codes set the top bit and keep the number in the low bits, so EFI_NOT_FOUND shows
    // as 14, EFI_DEVICE_ERROR as 7 and EFI_TIMEOUT as 18.
    std::vector<int>
        expected;  // status per call of Stall: -1 none, else the low byte of the status
  };
  // In a chosen call, the number counts from 1 and the flag after it extends the fault to later
  // calls: {"Stall", 3, true} leaves calls 1 and 2 alone and hits 3 and 4. Where both kinds of
  // fault match, the chosen one wins, so that row reads 14 and then 18 three times.
  const Row rows[] = {
      {"second_call", {{"Stall", 2, false, EFI_NOT_FOUND, false}}, {}, {-1, 14, -1, -1}},
      {"from_the_third_on", {{"Stall", 3, true, EFI_DEVICE_ERROR, false}}, {}, {-1, -1, 7, 7}},
      {"every_call", {}, {{"Stall", EFI_TIMEOUT}}, {18, 18, 18, 18}},
      {"chosen_call_before_every_call",
       {{"Stall", 1, false, EFI_NOT_FOUND, false}},
       {{"Stall", EFI_TIMEOUT}},
       {14, 18, 18, 18}},
      {"another_service", {{"CloseEvent", 1, false, EFI_NOT_FOUND, false}}, {}, {-1, -1, -1, -1}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    Faults faults;
    faults.calls = row.calls;
    faults.service_status = row.every;
    std::vector<Faults::Fired> fired;
    for (size_t n = 0; n < row.expected.size(); ++n) {
      // One object stands for one call of the service. It has to be made inside the loop, since
      // making it is what moves the count on to the next call.
      sim::FaultedCall call(faults, "Stall");
      if (row.expected[n] < 0) {
        EXPECT_FALSE(call.Injected()) << "call " << n + 1;
        // With nothing injected, the service's own status must come back unchanged.
        EXPECT_EQ(call.Finish(EFI_SUCCESS), EFI_SUCCESS);
      } else {
        // Fatal checks, because the lines below dereference the error.
        ASSERT_TRUE(call.Injected()) << "call " << n + 1;
        ASSERT_TRUE(call.Error()) << "call " << n + 1;
        EXPECT_EQ(*call.Error() & 0xFF, static_cast<EFI_STATUS>(row.expected[n]));
        fired.push_back({"Stall", static_cast<unsigned>(n + 1), *call.Error()});
      }
    }
    // Each fault that fired is on the list, with its call and status, and nothing else is.
    EXPECT_EQ(faults.fired, fired);
    // Calls that went through are counted as well, otherwise "the second call" could not be told
    // from the first.
    EXPECT_EQ(faults.CallsOf("Stall"), row.expected.size());
    // `seen` gets an entry for each call, hit or not, unlike `fired`. The size is checked first so
    // that back() is not called on an empty list.
    ASSERT_EQ(faults.seen.size(), row.expected.size());
    EXPECT_EQ(faults.seen.back().call, row.expected.size());
  }
}

// Each fault point, reached the way a module reaches it, fails when told to; void services do
// nothing. The rows cover the whole list of fault points.
VOID EFIAPI NoNotify(EFI_EVENT, VOID *) {}

// Gives the table rows what they need to reach a service on the current boot. The helpers look the
// boot up at each use and keep no pointer, so they stay right after NewBoot replaces it.
class FaultPointTest : public test::PeiBoardTest {
 public:
  // The table rows below reach the boot through the fixture.
  using test::PeiBoardTest::boot;
  // The name picks the interface and T only casts it. Nothing checks that the two agree, so a row
  // must pair them correctly.
  template <typename T>
  T *Platform(const char *name) {
    return static_cast<T *>(sim::MakePlatformPpi(name, boot().machine));
  }
  const EFI_PEI_SERVICES **Pei() { return const_cast<const EFI_PEI_SERVICES **>(Services()); }
  EFI_BOOT_SERVICES *Bs() { return boot().dxe->SystemTable()->BootServices; }
  // Gives a row an event to work on. This passes through CreateEvent, which succeeds in the
  // SignalEvent and CloseEvent rows because only the service under test is told to fail there.
  EFI_EVENT NewEvent() {
    EFI_EVENT event = nullptr;
    Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &NoNotify, nullptr, &event);
    return event;
  }
};

// Must be a status that no row returns by itself; the plain run checks this, as otherwise a real
// failure would pass for the injected one.
constexpr EFI_STATUS kInjected = EFI_ACCESS_DENIED;
// A warning is nonzero but has the top bit clear, so EFI code does not take it for an error.
constexpr EFI_STATUS kInjectedWarning = EFI_WARN_UNKNOWN_GLYPH;
EFI_STATUS EFIAPI NoCallback(EFI_PEI_SERVICES **, EFI_PEI_NOTIFY_DESCRIPTOR *, VOID *) {
  return EFI_SUCCESS;
}
// Belongs to no real interface, so installing it disturbs nothing and locating it finds nothing
// unless the same boot installed it.
const EFI_GUID kUnusedGuid = {0x12345678, 0x1234, 0x5678, {1, 2, 3, 4, 5, 6, 7, 8}};
// A list of one: the terminate flag stops the PEI core after this descriptor, and without it the
// core would read on into whatever follows.
const EFI_PEI_PPI_DESCRIPTOR kUnusedPpi = {
    EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&kUnusedGuid), nullptr};
const EFI_PEI_NOTIFY_DESCRIPTOR kUnusedNotify = {
    EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST,
    const_cast<EFI_GUID *>(&kUnusedGuid), &NoCallback};

// Each row runs on three fresh boots: with no fault, with an injected error and with an injected
// warning. The plain run supplies the status that the warning run is judged by.
TEST_F(FaultPointTest, EveryFaultPointFailsWhenTold) {
  using Call = std::function<EFI_STATUS(FaultPointTest &)>;
  // The name must be spelled as the fault point is, since it selects the fault, the call count and
  // the entry in the list of points. Each call must reach its service just once.
  const std::vector<std::pair<std::string, Call>> rows = {
      {"InstallPpi",
       [](FaultPointTest &t) { return (*t.Pei())->InstallPpi(t.Pei(), &kUnusedPpi); }},
      {"LocatePpi", [](FaultPointTest &t) { return caught::CallsLocatePpi(t.Pei(), t.Pei()); }},
      {"NotifyPpi",
       [](FaultPointTest &t) { return (*t.Pei())->NotifyPpi(t.Pei(), &kUnusedNotify); }},
      {"AllocatePool",
       [](FaultPointTest &t) {
         VOID *p = nullptr;
         return (*t.Pei())->AllocatePool(t.Pei(), 16, &p);
       }},
      {"GetVariable",
       [](FaultPointTest &t) {
         auto *v = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(
             t.boot().pei->Locate(gEfiPeiReadOnlyVariable2PpiGuid));
         // Passing the same pointer twice makes This correct, so a failure here can only come from
         // the service or the fault.
         return caught::CallsGetVariable(v, v);
       }},
      {"PeiStall",
       [](FaultPointTest &t) {
         auto *stall = t.Platform<EFI_PEI_STALL_PPI>("stall");
         return caught::CallsStall(t.Pei(), stall, stall);
       }},
      {"SmbusExecute",
       [](FaultPointTest &t) {
         auto *smbus = t.Platform<EFI_PEI_SMBUS2_PPI>("smbus2");
         return caught::CallsSmbusExecute(smbus, smbus);
       }},
      {"IpmiSendCommand",
       [](FaultPointTest &t) {
         auto *ipmi = t.Platform<IPMI_TRANSPORT_PPI>("ipmi-transport");
         return caught::CallsIpmiSendCommand(ipmi, ipmi);
       }},
      {"WriteByte",
       [](FaultPointTest &t) {
         return t.Platform<BYTE_ACCESS_PPI>("byte-access")->WriteByte(t.Pei(), 5, 0x71, 0, 0x10);
       }},
      {"ReadByte",
       [](FaultPointTest &t) {
         return caught::CallsReadByte(t.Platform<BYTE_ACCESS_PPI>("byte-access"), t.Pei());
       }},
      {"BindChannel",
       [](FaultPointTest &t) {
         return caught::CallsBindChannel(t.Platform<CHANNEL_SETTINGS_PPI>("channel-settings"),
                                         t.Pei());
       }},
      {"FillSettings",
       [](FaultPointTest &t) {
         UINT8 a[60], b[60], c[60];
         return t.Platform<CHANNEL_SETTINGS_PPI>("channel-settings")->FillSettings(a, b, c);
       }},
      {"ProgramChannel",
       [](FaultPointTest &t) {
         return caught::CallsProgramChannel(
             t.Platform<CHANNEL_PROGRAMMING_PPI>("channel-programming"), t.Pei());
       }},
      {"PcdSet8",
       [](FaultPointTest &t) { return t.boot().tokens.Ppi()->Set8(kTokenBoardConfig, 1); }},
      {"PcdSet32",
       [](FaultPointTest &t) { return t.boot().tokens.Ppi()->Set32(kTokenLan1RootPort, 1); }},
      {"PcdSet64",
       [](FaultPointTest &t) { return t.boot().tokens.Protocol()->Set64(kTokenSetupOption, 1); }},
      {"FreePool",
       [](FaultPointTest &t) {
         // The allocation is not the one told to fail, so FreePool gets a real block and its plain
         // run can succeed.
         VOID *p = nullptr;
         t.Bs()->AllocatePool(EfiBootServicesData, 16, &p);
         return t.Bs()->FreePool(p);
       }},
      {"CreateEvent",
       [](FaultPointTest &t) {
         EFI_EVENT e = nullptr;
         return t.Bs()->CreateEvent(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &NoNotify, nullptr, &e);
       }},
      {"CreateEventEx",
       [](FaultPointTest &t) {
         EFI_EVENT e = nullptr;
         return t.Bs()->CreateEventEx(EVT_NOTIFY_SIGNAL, TPL_CALLBACK, &NoNotify, nullptr,
                                      &gEfiEventReadyToBootGuid, &e);
       }},
      {"SignalEvent", [](FaultPointTest &t) { return t.Bs()->SignalEvent(t.NewEvent()); }},
      {"CloseEvent", [](FaultPointTest &t) { return t.Bs()->CloseEvent(t.NewEvent()); }},
      {"InstallProtocolInterface",
       [](FaultPointTest &t) {
         // A null handle asks for a new one, so the row needs nothing installed beforehand.
         EFI_HANDLE handle = nullptr;
         return t.Bs()->InstallProtocolInterface(&handle, &kUnusedGuid, EFI_NATIVE_INTERFACE,
                                                 nullptr);
       }},
      {"RegisterProtocolNotify",
       [](FaultPointTest &t) {
         VOID *registration = nullptr;
         return t.Bs()->RegisterProtocolNotify(&kUnusedGuid, t.NewEvent(), &registration);
       }},
      {"LocateProtocol",
       [](FaultPointTest &t) {
         VOID *p = nullptr;
         return t.Bs()->LocateProtocol(&gPcdProtocolGuid, nullptr, &p);
       }},
      {"Stall", [](FaultPointTest &t) { return t.Bs()->Stall(10); }},
      {"SetMem",
       [](FaultPointTest &t) {
         // SetMem returns nothing, so its effect is turned into a status: still 1 means the call
         // was suppressed and reads as the injected error, 0 means it acted and reads as success.
         UINT8 b = 1;
         t.Bs()->SetMem(&b, 1, 0);
         return b == 1 ? kInjected : EFI_SUCCESS;
       }},
      {"CopyMem",
       [](FaultPointTest &t) {
         // The same trick: `to` starts at 1 and becomes 2 only if the copy took place.
         UINT8 from = 2, to = 1;
         t.Bs()->CopyMem(&to, &from, 1);
         return to == 1 ? kInjected : EFI_SUCCESS;
       }},
      {"SuppressSetupQuestion",
       [](FaultPointTest &t) {
         auto *s = static_cast<SETUP_CONTROL_PROTOCOL *>(
             t.boot().dxe->FindProtocol(gSetupControlProtocolGuid));
         return s->SuppressSetupQuestion("Setup", 1779);
       }},
      {"AddSmbiosStructure",
       [](FaultPointTest &t) {
         auto *s = static_cast<SMBIOS_TABLE_PROTOCOL *>(
             t.boot().dxe->FindProtocol(gSmbiosTableProtocolGuid));
         // The smallest well-formed SMBIOS structure of this length: type 9, a length of 6 that
         // covers the header and two data bytes, then the two zeros that end an empty string set.
         UINT8 record[8] = {9, 6, 0, 0, 0, 0, 0, 0};
         return s->AddSmbiosStructure(record, sizeof record);
       }},
      {"Communicate",
       [](FaultPointTest &t) {
         auto *smm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(
             t.boot().dxe->FindProtocol(gEfiSmmCommunicationProtocolGuid));
         return caught::CallsCommunicate(smm, smm);
       }},
  };
  // Every point keeps one rule: an injected error fails the call, an injected warning lets it act
  // and takes the place of its success. SetMem and CopyMem return nothing: acting is their result.
  std::set<std::string> covered;
  for (const auto &[name, call] : rows) {
    SCOPED_TRACE(name);
    covered.insert(name);
    // A misspelt row stops here, before it could inject a fault into a service that does not
    // exist.
    ASSERT_NE(sim::FindFaultPoint(name), nullptr);
    // The two void services have no status for a warning to replace.
    bool returns_status = name != "SetMem" && name != "CopyMem";
    EFI_STATUS plain = EFI_ABORTED_BY_TEST;
    // The order matters: EFI_SUCCESS stands for "no fault" and must come first, because it fills
    // in `plain` for the warning run.
    for (EFI_STATUS inject : {EFI_SUCCESS, kInjected, kInjectedWarning}) {
      // The configuration outlives a boot, so the fault of the previous pass has to go before the
      // next is added.
      config.faults.calls.clear();
      if (inject != EFI_SUCCESS) config.faults.calls.push_back({name, 1, false, inject, false});
      // Comes after the fault is configured, and gives a boot whose call counts start over: call 1
      // is hit again in each pass.
      NewBoot();
      EnsurePcdPpi();
      // The protocols and services the rows look up have to be in place before the firmware runs,
      // or a row would fail for want of its interface and not because of the fault.
      boot().dxe->InstallProtocol(gPcdProtocolGuid, boot().tokens.Protocol(), "platform");
      boot().InstallOutsideDxeServices();
      sim::InstallSmmCommunication(boot());
      EFI_STATUS status = EFI_ABORTED_BY_TEST;
      // An injected failure is an ordinary return value: the boot itself must still run to its
      // end.
      ASSERT_EQ(Firmware([&] { status = call(*this); }).kind, BootEnd::kCompleted);
      if (inject == kInjected) {
        EXPECT_EQ(status, kInjected);
      } else if (inject == kInjectedWarning) {
        // A warning replaces success only. If the plain call succeeded, the warning is expected;
        // if it failed with, say, EFI_NOT_FOUND, that error must still come through. SetMem and
        // CopyMem report plain success because they acted.
        EXPECT_EQ(status, returns_status && plain == EFI_SUCCESS ? kInjectedWarning : plain);
      } else {
        plain = status;
        EXPECT_NE(status, kInjected);
        // One call exactly, so the fault set on call 1 hits the very call whose status the row
        // returns.
        EXPECT_EQ(boot().faults.CallsOf(name), 1u);
      }
    }
  }
  // The opposite direction of the lookup above: a fault point added to the simulator without a row
  // here fails the test.
  for (const auto &point : sim::FaultPoints())
    EXPECT_TRUE(covered.count(std::string(point.name))) << point.name;
}

// A locate told to succeed without an interface reports success and hands back null.
TEST_F(FaultPointTest, LocatesCanSucceedWithoutAnInterface) {
  // The last flag withholds the interface. Paired with EFI_SUCCESS it gives the awkward case where
  // a caller that checks only the status goes on to use a null pointer.
  config.faults.calls = {{"LocatePpi", 1, false, EFI_SUCCESS, true},
                         {"LocateProtocol", 1, false, EFI_SUCCESS, true}};
  NewBoot();
  EnsurePcdPpi();
  // Both interfaces are really present, so a null result can only come from the fault.
  boot().dxe->InstallProtocol(gPcdProtocolGuid, boot().tokens.Protocol(), "platform");
  // What the services write goes to firmware memory, where a module keeps it.
  auto **out = static_cast<VOID **>(boot().machine.Memory().Allocate(2 * sizeof(VOID *)));
  // Starts both slots at a non-null value: finding null afterwards proves that the services wrote
  // it.
  out[0] = out[1] = out;
  Firmware([&] {
    EXPECT_EQ((*Pei())->LocatePpi(Pei(), &gPcdPpiGuid, 0, nullptr, &out[0]), EFI_SUCCESS);
    EXPECT_EQ(Bs()->LocateProtocol(&gPcdProtocolGuid, nullptr, &out[1]), EFI_SUCCESS);
  });
  EXPECT_EQ(out[0], nullptr);
  EXPECT_EQ(out[1], nullptr);
}

// Each model refuses a wrong interface pointer, services pointer or token width: the boot ends as
// a fault that names the caller. With the right pointers the same callers go through.
TEST_F(FaultPointTest, ModelsCatchWrongPointersAndWidthsNamingTheCaller) {
  // `call` makes the same call with a right or a wrong argument. `caller` and `complaint` are
  // looked for inside the fault's text, so the rest of the message is left open.
  struct Row {
    const char *name;
    std::function<void(FaultPointTest &, bool wrong)> call;
    const char *caller;
    const char *complaint;
  };
  // An address that is no interface of the models, yet is valid memory. Being static, it can be
  // used in the lambdas without a capture.
  static UINT8 elsewhere[64];
  auto wrong_services = reinterpret_cast<const EFI_PEI_SERVICES **>(elsewhere);
  // Each row spoils one argument and keeps the others right, so the complaint can be tied to that
  // argument.
  const Row rows[] = {
      {"pei_services",
       [=](FaultPointTest &t, bool w) {
         caught::CallsLocatePpi(t.Pei(), w ? wrong_services : t.Pei());
       },
       "caught::CallsLocatePpi", "PEI services: LocatePpi called with PeiServices"},
      {"variable_ppi",
       [](FaultPointTest &t, bool w) {
         auto *v = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(
             t.boot().pei->Locate(gEfiPeiReadOnlyVariable2PpiGuid));
         caught::CallsGetVariable(
             v, w ? reinterpret_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(elsewhere) : v);
       },
       "caught::CallsGetVariable", "GetVariable called with This"},
      {"stall_this",
       [](FaultPointTest &t, bool w) {
         auto *stall = t.Platform<EFI_PEI_STALL_PPI>("stall");
         caught::CallsStall(t.Pei(), stall,
                            w ? reinterpret_cast<EFI_PEI_STALL_PPI *>(elsewhere) : stall);
       },
       "caught::CallsStall", "Stall called with This"},
      {"stall_services",
       [=](FaultPointTest &t, bool w) {
         auto *stall = t.Platform<EFI_PEI_STALL_PPI>("stall");
         caught::CallsStall(w ? wrong_services : t.Pei(), stall, stall);
       },
       "caught::CallsStall", "Stall called with PeiServices"},
      {"smbus",
       [](FaultPointTest &t, bool w) {
         auto *smbus = t.Platform<EFI_PEI_SMBUS2_PPI>("smbus2");
         caught::CallsSmbusExecute(smbus,
                                   w ? reinterpret_cast<EFI_PEI_SMBUS2_PPI *>(elsewhere) : smbus);
       },
       "caught::CallsSmbusExecute", "Execute called with This"},
      {"ipmi",
       [](FaultPointTest &t, bool w) {
         auto *ipmi = t.Platform<IPMI_TRANSPORT_PPI>("ipmi-transport");
         caught::CallsIpmiSendCommand(ipmi,
                                      w ? reinterpret_cast<IPMI_TRANSPORT_PPI *>(elsewhere) : ipmi);
       },
       "caught::CallsIpmiSendCommand", "SendCommand called with This"},
      {"byte_access",
       [=](FaultPointTest &t, bool w) {
         caught::CallsReadByte(t.Platform<BYTE_ACCESS_PPI>("byte-access"),
                               w ? wrong_services : t.Pei());
       },
       "caught::CallsReadByte", "ReadByte called with PeiServices"},
      {"channel_settings",
       [=](FaultPointTest &t, bool w) {
         caught::CallsBindChannel(t.Platform<CHANNEL_SETTINGS_PPI>("channel-settings"),
                                  w ? wrong_services : t.Pei());
       },
       "caught::CallsBindChannel", "BindChannel called with PeiServices"},
      {"channel_programming",
       [=](FaultPointTest &t, bool w) {
         caught::CallsProgramChannel(t.Platform<CHANNEL_PROGRAMMING_PPI>("channel-programming"),
                                     w ? wrong_services : t.Pei());
       },
       "caught::CallsProgramChannel", "ProgramChannel called with PeiServices"},
      {"smm_communication",
       [](FaultPointTest &t, bool w) {
         auto *smm = static_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(
             t.boot().dxe->FindProtocol(gEfiSmmCommunicationProtocolGuid));
         caught::CallsCommunicate(
             smm, w ? reinterpret_cast<EFI_SMM_COMMUNICATION_PROTOCOL *>(elsewhere) : smm);
       },
       "caught::CallsCommunicate", "Communicate called with This"},
      // Token 501 is 64 bits wide: an 8-bit write would leave the upper bytes of a real entry.
      {"token_set8_of_64_bit_token",
       [](FaultPointTest &t, bool w) {
         // The right token is one whose width fits the access and the wrong one differs in width,
         // so the same helper shows that the check looks at the token and does not refuse the
         // access as such.
         caught::CallsSet8(t.boot().tokens.Ppi(), w ? kTokenSetupOption : kTokenBoardConfig);
       },
       "caught::CallsSet8", "Set8 of token 501, which is 64 bits wide"},
      {"token_get8_of_32_bit_token",
       [](FaultPointTest &t, bool w) {
         caught::CallsGet8(t.boot().tokens.Ppi(), w ? kTokenLan1RootPort : kTokenSlotConfig);
       },
       "caught::CallsGet8", "Get8 of token 1, which is 32 bits wide"},
      {"token_get64_of_8_bit_token",
       [](FaultPointTest &t, bool w) {
         caught::CallsGet64(t.boot().tokens.Ppi(), w ? kTokenBoardConfig : kTokenS3CommBuffer);
       },
       "caught::CallsGet64", "Get64 of token 4, which is 8 bits wide"},
      {"unknown_token",
       [](FaultPointTest &t, bool w) {
         // 7 is a number the token database lacks, which must be reported as unknown and not as a
         // width mismatch.
         caught::CallsGet8(t.boot().tokens.Ppi(),
                           w ? 7u : static_cast<unsigned>(kTokenBoardConfig));
       },
       "caught::CallsGet8", "Get8 of token 7, which the database does not hold"},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.name);
    // The right arguments go first: once that call completes, the fault in the second pass can be
    // put down to the wrong argument alone.
    for (bool wrong : {false, true}) {
      // A new boot for each pass, since a fault ends the one it happens in.
      NewBoot();
      EnsurePcdPpi();
      sim::InstallSmmCommunication(boot());
      BootEnd end = Firmware([&] { row.call(*this, wrong); });
      if (!wrong) {
        EXPECT_EQ(end.kind, BootEnd::kCompleted) << end.detail;
        continue;
      }
      EXPECT_EQ(end.kind, BootEnd::kFault);
      EXPECT_NE(end.detail.find(row.complaint), std::string::npos) << end.detail;
      // This is what the helpers' external names are for: the expected text joins "called from "
      // and, for example, "caught::CallsStall".
      EXPECT_NE(end.detail.find(std::string("called from ") + row.caller), std::string::npos)
          << end.detail;
    }
  }
}

// A boot past its bounds ends as a hang, whether it spins on the clock or calls services
// without end.
TEST_F(FaultPointTest, BootsPastTheirBoundsEndAsHangs) {
  // In nanoseconds, so 5'000'000 is the 5 ms that the message below quotes.
  config.bounds.max_ns = 5'000'000;
  NewBoot();
  BootEnd end = Firmware([] {
    // The loop has no exit of its own. It ends because pausing moves virtual time forward until
    // the bound takes control away from the firmware.
    for (;;) hw::CpuPause();
  });
  EXPECT_EQ(end.kind, BootEnd::kHang);
  EXPECT_NE(end.detail.find("5 ms of virtual time"), std::string::npos) << end.detail;
  // The bound is noticed at a pause and not at the exact nanosecond, so up to 2 ms of overshoot is
  // accepted.
  EXPECT_LE(boot().machine.NowNs(), 7'000'000u);

  // Swaps the time bound for one of 1000 steps. The 0 must not act as a limit of no time at all,
  // since the boot is expected to end on its steps.
  config.bounds = {0, 1000};
  NewBoot();
  end = Firmware([&] {
    VOID *p = nullptr;
    // Nothing installed this GUID, so each locate fails and the loop goes round again; the calls
    // themselves use up the steps.
    for (;;) Bs()->LocateProtocol(&kUnusedGuid, nullptr, &p);
  });
  EXPECT_EQ(end.kind, BootEnd::kHang);
  EXPECT_NE(end.detail.find("1000 steps"), std::string::npos) << end.detail;
}

// A boot that a notify callback ends abandons the PEI core's frames below the callback: they hold
// nothing on the host heap, or the sanitizer build's leak check fails this program at its end.
TEST_F(FaultPointTest, ABootEndedInsideANotifyCallbackLeavesNothingBehind) {
  // The descriptors and their GUID are static because the PEI core keeps pointers to them, and so
  // that they do not lie on the frames the fault abandons. The GUID is a copy because the
  // descriptor takes a non-const pointer.
  static EFI_GUID guid = kUnusedGuid;
  static EFI_PEI_NOTIFY_DESCRIPTOR notify = {
      EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid,
      &caught::EndsTheBootInANotify};
  static EFI_PEI_PPI_DESCRIPTOR ppi = {
      EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST, &guid, nullptr};
  // There are two ways into a callback: NotifyPpi runs it at once if the interface is already
  // installed, otherwise a later InstallPpi does. Each has its own core frames to abandon, so both
  // are tried.
  for (bool installed_first : {false, true}) {
    SCOPED_TRACE(installed_first ? "callback run by NotifyPpi" : "callback run by InstallPpi");
    NewBoot();
    BootEnd end = Firmware([&] {
      auto services = const_cast<const EFI_PEI_SERVICES **>(Services());
      if (installed_first) (*services)->InstallPpi(services, &ppi);
      (*services)->NotifyPpi(services, &notify);
      // Reached only when the notify was registered first. In the other order the boot has already
      // ended inside NotifyPpi.
      if (!installed_first) (*services)->InstallPpi(services, &ppi);
    });
    EXPECT_EQ(end.kind, BootEnd::kFault);
    // Finding the callback's own text shows that it ran and ended the boot, and that no other
    // fault got there first.
    EXPECT_NE(end.detail.find("the callback ends the boot"), std::string::npos) << end.detail;
  }
}

}  // namespace
