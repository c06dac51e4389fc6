// The DXE core subset of the virtual board: protocol database with install notifications,
// events with task-priority-ordered notification and event groups, pool by memory type, Stall,
// and the system table with its configuration table (where the HOB list is published).
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/call_record.h"
#include "sim/machine/faults.h"
#include "sim/machine/machine.h"
#include "uefi/boot_services.h"

namespace sim {

class DxeCore {
 public:
  DxeCore(Machine &machine, Faults &faults);
  ~DxeCore();

  EFI_SYSTEM_TABLE *SystemTable() { return system_table_; }
  EFI_HANDLE ImageHandle() { return image_handle_; }

  // Platform side: install a protocol as another module would (signals registered events).
  EFI_STATUS InstallProtocol(const EFI_GUID &guid, void *interface, const std::string &installer);
  void *FindProtocol(const EFI_GUID &guid) const;
  unsigned InstallCount(const EFI_GUID &guid) const;
  void SignalGroup(const EFI_GUID &group);
  void AddConfigurationTable(const EFI_GUID &guid, void *table);

  // Event handles are opaque to the firmware: numbers from here on, one per event, that are
  // neither a host address (a report must read the same every run) nor firmware memory.
  static constexpr uint64_t kFirstEventHandle = 0xEE000000;
  struct Event {
    EFI_EVENT handle;
    uint32_t type;
    EFI_TPL tpl;
    EFI_EVENT_NOTIFY notify;
    void *context;
    std::optional<EFI_GUID> group;
    bool closed = false;
    bool pending = false;
    unsigned signals = 0;
    unsigned notifications = 0;
    uint64_t sequence = 0;
  };
  const std::vector<std::unique_ptr<Event>> &Events() const { return events_; }

  struct ProtocolRecord {
    EFI_HANDLE handle;
    EFI_GUID guid;
    void *interface;
    std::string installer;
    uint64_t ns;
  };
  const std::vector<ProtocolRecord> &Protocols() const { return protocols_; }

  struct PoolRecord {
    void *buffer;
    EFI_MEMORY_TYPE type;
    size_t size;
    bool freed;
  };
  const std::vector<PoolRecord> &Pool() const { return pool_; }

  const std::vector<CallRecord> &Calls() const { return calls_; }
  unsigned CallCount(const std::string &service) const;
  // Fuzz targets, which build a board for every input and read no call list, keep none: a VPD
  // read that polls thousands of times would otherwise record a call for every pause.
  bool keep_calls = true;

  EFI_TPL CurrentTpl() const { return tpl_; }
  static DxeCore *Active();
  void MakeActive();

 private:
  static EFI_STATUS EFIAPI AllocatePool(EFI_MEMORY_TYPE, UINTN, VOID **);
  static EFI_STATUS EFIAPI FreePool(VOID *);
  static EFI_STATUS EFIAPI CreateEvent(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, VOID *, EFI_EVENT *);
  static EFI_STATUS EFIAPI CreateEventEx(UINT32, EFI_TPL, EFI_EVENT_NOTIFY, const VOID *,
                                         const EFI_GUID *, EFI_EVENT *);
  static EFI_STATUS EFIAPI SignalEvent(EFI_EVENT);
  static EFI_STATUS EFIAPI CloseEvent(EFI_EVENT);
  static EFI_STATUS EFIAPI InstallProtocolInterface(EFI_HANDLE *, const EFI_GUID *,
                                                    EFI_INTERFACE_TYPE, VOID *);
  static EFI_STATUS EFIAPI RegisterProtocolNotify(const EFI_GUID *, EFI_EVENT, VOID **);
  static EFI_STATUS EFIAPI LocateProtocol(const EFI_GUID *, VOID *, VOID **);
  static EFI_STATUS EFIAPI Stall(UINTN);
  static VOID EFIAPI CopyMem(VOID *, const VOID *, UINTN);
  static VOID EFIAPI SetMem(VOID *, UINTN, UINT8);
  static EFI_TPL EFIAPI RaiseTpl(EFI_TPL);
  static VOID EFIAPI RestoreTpl(EFI_TPL);

  // One boot-service call, for the report's call list and the trace. Its detail is formatted only
  // when one of them keeps it: a sweep keeps neither, and a poll calls thousands of times.
  template <typename... A>
  EFI_STATUS Record(std::string_view service, EFI_STATUS status, fmt::format_string<A...> detail,
                    A &&...args) {
    if (Recording()) Keep(service, fmt::format(detail, std::forward<A>(args)...), status);
    return status;
  }
  // Keeps a call's record; since_ns makes the trace show it as a span from then to now (a stall).
  void Keep(std::string_view service, std::string detail, EFI_STATUS status,
            std::optional<uint64_t> since_ns = std::nullopt);
  // Whether a call's record goes anywhere: the call list or the trace.
  bool Recording() const;
  // A boot service call: a step of the boot and a fault point.
  FaultedCall Enter(const char *service);
  EFI_STATUS NewEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                      const EFI_GUID *group, EFI_EVENT *event, const char *service,
                      const void *caller);
  Event *Lookup(EFI_EVENT event);
  void Signal(Event *event);
  void Dispatch();
  EFI_STATUS Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface,
                     const std::string &installer);

  Machine &machine_;
  Faults &faults_;
  EFI_SYSTEM_TABLE *system_table_ = nullptr;
  EFI_BOOT_SERVICES *boot_services_ = nullptr;
  EFI_RUNTIME_SERVICES *runtime_services_ = nullptr;
  EFI_HANDLE image_handle_ = nullptr;
  std::vector<std::unique_ptr<Event>> events_;
  struct Registration {
    EFI_GUID guid;
    Event *event;
  };
  std::vector<Registration> registrations_;
  std::vector<ProtocolRecord> protocols_;
  std::vector<PoolRecord> pool_;
  std::vector<CallRecord> calls_;
  EFI_TPL tpl_ = TPL_APPLICATION;
  uint64_t next_sequence_ = 0;
  uintptr_t next_handle_ = 0x1000;
  bool dispatching_ = false;
  DxeCore *previous_ = nullptr;
  static constexpr size_t kConfigCapacity = 16;
};

}  // namespace sim
