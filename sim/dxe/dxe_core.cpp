#include "sim/dxe/dxe_core.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "sim/machine/firmware_memory.h"
#include "sim/machine/guid_names.h"
#include "sim/machine/module_calls.h"

namespace sim {

namespace {
// The core that the static boot service functions act on, as they get no object of their own.
DxeCore *g_active = nullptr;

const char *TypeName(EFI_MEMORY_TYPE t) {
  switch (t) {
    case EfiBootServicesData:
      return "EfiBootServicesData";
    case EfiRuntimeServicesData:
      return "EfiRuntimeServicesData";
    default:
      return "other";
  }
}
}  // namespace

DxeCore *DxeCore::Active() {
  return g_active;
}
void DxeCore::MakeActive() {
  g_active = this;
}

DxeCore::DxeCore(Machine &machine, Faults &faults) : machine_(machine), faults_(faults) {
  auto &mem = machine_.Memory();
  boot_services_ = static_cast<EFI_BOOT_SERVICES *>(
      mem.Allocate(sizeof(EFI_BOOT_SERVICES), LowMemory::kServiceTableTag));
  boot_services_->Hdr.Signature = 0x56524553544F4F42ull;  // "BOOTSERV"
  boot_services_->Hdr.HeaderSize = sizeof(EFI_BOOT_SERVICES);
  boot_services_->RaiseTPL = &RaiseTpl;
  boot_services_->RestoreTPL = &RestoreTpl;
  boot_services_->AllocatePool = &AllocatePool;
  boot_services_->FreePool = &FreePool;
  boot_services_->CreateEvent = &CreateEvent;
  boot_services_->SignalEvent = &SignalEvent;
  boot_services_->CloseEvent = &CloseEvent;
  boot_services_->InstallProtocolInterface = &InstallProtocolInterface;
  boot_services_->RegisterProtocolNotify = &RegisterProtocolNotify;
  boot_services_->Stall = &Stall;
  boot_services_->LocateProtocol = &LocateProtocol;
  boot_services_->CopyMem = &CopyMem;
  boot_services_->SetMem = &SetMem;
  boot_services_->CreateEventEx = &CreateEventEx;
  runtime_services_ = static_cast<EFI_RUNTIME_SERVICES *>(
      mem.Allocate(sizeof(EFI_RUNTIME_SERVICES), LowMemory::kServiceTableTag));
  system_table_ = static_cast<EFI_SYSTEM_TABLE *>(mem.Allocate(sizeof(EFI_SYSTEM_TABLE)));
  system_table_->Hdr.Signature = 0x5453595320494249ull;  // "IBI SYST"
  system_table_->Hdr.HeaderSize = sizeof(EFI_SYSTEM_TABLE);
  system_table_->BootServices = boot_services_;
  system_table_->RuntimeServices = runtime_services_;
  system_table_->ConfigurationTable = static_cast<EFI_CONFIGURATION_TABLE *>(
      mem.Allocate(sizeof(EFI_CONFIGURATION_TABLE) * kConfigCapacity));
  image_handle_ = mem.Allocate(16);
  previous_ = g_active;
  g_active = this;
}

DxeCore::~DxeCore() {
  if (g_active == this) g_active = previous_;
}

void DxeCore::Keep(std::string_view service, std::string detail, EFI_STATUS status,
                   std::optional<uint64_t> since_ns) {
  uint64_t now = machine_.NowNs();
  uint64_t start = since_ns.value_or(now);
  TraceEvent *e =
      since_ns ? machine_.GetTrace().AddSpan(start, now - start, TraceCategory::kDxe, service)
               : machine_.GetTrace().Add(now, TraceCategory::kDxe, service);
  if (e) {
    if (!detail.empty()) e->Arg("detail", detail);
    e->Arg("status", StatusText(status));
  }
  if (keep_calls) calls_.push_back({now, std::string(service), std::move(detail), status});
}

bool DxeCore::Recording() const {
  return keep_calls || machine_.GetTrace().Keeps(TraceCategory::kDxe);
}

// Looks at calls_ alone, so calls made while keep_calls was off are not counted.
unsigned DxeCore::CallCount(const std::string &service) const {
  return static_cast<unsigned>(std::count_if(
      calls_.begin(), calls_.end(), [&](const CallRecord &c) { return c.service == service; }));
}

// Every boot service call of the module is a step of the boot and a fault point.
FaultedCall DxeCore::Enter(const char *service) {
  machine_.Step();
  return FaultedCall(faults_, service);
}

// A GUID already in the table gets its pointer replaced, so it is listed once. A new GUID is
// appended while there is room and ignored when kConfigCapacity entries are in use.
void DxeCore::AddConfigurationTable(const EFI_GUID &guid, void *table) {
  auto &n = system_table_->NumberOfTableEntries;
  for (UINTN i = 0; i < n; ++i)
    if (GuidEquals(system_table_->ConfigurationTable[i].VendorGuid, guid)) {
      system_table_->ConfigurationTable[i].VendorTable = table;
      return;
    }
  if (n < kConfigCapacity) system_table_->ConfigurationTable[n++] = {guid, table};
}

// The earliest installation of a GUID wins. Unlike LocateProtocol, this search does not consult
// the hidden GUIDs of the faults.
void *DxeCore::FindProtocol(const EFI_GUID &guid) const {
  for (const auto &p : protocols_)
    if (GuidEquals(p.guid, guid)) return p.interface;
  return nullptr;
}

unsigned DxeCore::InstallCount(const EFI_GUID &guid) const {
  return static_cast<unsigned>(
      std::count_if(protocols_.begin(), protocols_.end(),
                    [&](const ProtocolRecord &p) { return GuidEquals(p.guid, guid); }));
}

// Installs on a new handle without the step, the fault point and the refusal check that
// InstallProtocolInterface applies to a module.
EFI_STATUS DxeCore::InstallProtocol(const EFI_GUID &guid, void *interface,
                                    const std::string &installer) {
  EFI_HANDLE handle = nullptr;
  return Install(&handle, guid, interface, installer);
}

EFI_STATUS DxeCore::Install(EFI_HANDLE *handle, const EFI_GUID &guid, void *interface,
                            const std::string &installer) {
  if (*handle == nullptr) *handle = machine_.Memory().Allocate(16);
  protocols_.push_back({*handle, guid, interface, installer, machine_.NowNs()});
  Record("InstallProtocolInterface", EFI_SUCCESS, "{} by {}", NamedGuid{guid}, installer);
  for (size_t i = 0; i < registrations_.size(); ++i)
    if (GuidEquals(registrations_[i].guid, guid)) Signal(registrations_[i].event);
  Dispatch();
  return EFI_SUCCESS;
}

void DxeCore::SignalGroup(const EFI_GUID &group) {
  Record("SignalGroup", EFI_SUCCESS, "{}", NamedGuid{group});
  for (size_t i = 0; i < events_.size(); ++i)
    if (events_[i]->group && GuidEquals(*events_[i]->group, group)) Signal(events_[i].get());
  Dispatch();
}

DxeCore::Event *DxeCore::Lookup(EFI_EVENT event) {
  for (auto &e : events_)
    if (e->handle == event && !e->closed) return e.get();
  return nullptr;
}

void DxeCore::Signal(Event *event) {
  if (event->closed) return;
  ++event->signals;
  // An event that is already pending is not queued again: three signals before a dispatch raise
  // signals by 3 but lead to one notification, placed by the time of the first.
  if ((event->type & EVT_NOTIFY_SIGNAL) && !event->pending) {
    event->pending = true;
    event->sequence = next_sequence_++;
  }
}

// Runs pending notifications whose TPL is above the current one, highest TPL first and in
// signal order within a TPL, as the TPL is restored.
void DxeCore::Dispatch() {
  if (dispatching_) return;
  dispatching_ = true;
  for (;;) {
    Event *next = nullptr;
    for (auto &e : events_) {
      if (!e->pending || e->closed || e->tpl <= tpl_) continue;
      if (!next || e->tpl > next->tpl || (e->tpl == next->tpl && e->sequence < next->sequence))
        next = e.get();
    }
    if (!next) break;
    next->pending = false;
    ++next->notifications;
    EFI_TPL saved = tpl_;
    tpl_ = next->tpl;
    if (TraceEvent *e = machine_.GetTrace().Add(machine_.NowNs(), TraceCategory::kDxe, "notify")) {
      e->Arg("tpl", next->tpl);
      if (next->group) e->Arg("group", GuidName(*next->group));
    }
    CallModuleAs("event notify function", next->notify, next->handle, next->context);
    tpl_ = saved;
  }
  dispatching_ = false;
}

EFI_STATUS DxeCore::NewEvent(uint32_t type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify, void *context,
                             const EFI_GUID *group, EFI_EVENT *event, const char *service,
                             const void *caller) {
  FaultedCall fault = Enter(service);
  FirmwareIn(group, "the event group's GUID", caller);
  FirmwareOut(event, "the event pointer", caller);
  auto record = [&](EFI_STATUS status) {
    if (!Recording()) return status;
    return Record(service, status, "type 0x{:X}, TPL {}{}", type, tpl,
                  group ? ", group " + GuidName(*group) : "");
  };
  if (auto error = fault.Error()) return record(*error);
  if (!event || ((type & EVT_NOTIFY_SIGNAL) && !notify)) return record(EFI_INVALID_PARAMETER);
  auto e = std::make_unique<Event>();
  e->handle = reinterpret_cast<EFI_EVENT>(kFirstEventHandle + 0x10 * events_.size());
  e->type = type;
  e->tpl = tpl;
  e->notify = notify;
  e->context = context;
  if (group) e->group = *group;
  *event = e->handle;
  events_.push_back(std::move(e));
  return record(fault.Finish(EFI_SUCCESS));
}

EFI_STATUS EFIAPI DxeCore::CreateEvent(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                       VOID *context, EFI_EVENT *event) {
  return g_active->NewEvent(type, tpl, notify, context, nullptr, event, "CreateEvent",
                            __builtin_return_address(0));
}

EFI_STATUS EFIAPI DxeCore::CreateEventEx(UINT32 type, EFI_TPL tpl, EFI_EVENT_NOTIFY notify,
                                         const VOID *context, const EFI_GUID *group,
                                         EFI_EVENT *event) {
  return g_active->NewEvent(type, tpl, notify, const_cast<VOID *>(context), group, event,
                            "CreateEventEx", __builtin_return_address(0));
}

EFI_STATUS EFIAPI DxeCore::SignalEvent(EFI_EVENT event) {
  DxeCore &core = *g_active;
  FaultedCall fault = core.Enter("SignalEvent");
  Event *e = core.Lookup(event);
  if (!e) return core.Record("SignalEvent", EFI_INVALID_PARAMETER, "unknown event");
  if (auto error = fault.Error()) return core.Record("SignalEvent", *error, "TPL {}", e->tpl);
  core.Record("SignalEvent", fault.Finish(EFI_SUCCESS), "TPL {}", e->tpl);
  if (e->group) {
    EFI_GUID group = *e->group;
    for (size_t i = 0; i < core.events_.size(); ++i)
      if (core.events_[i]->group && GuidEquals(*core.events_[i]->group, group))
        core.Signal(core.events_[i].get());
  } else {
    core.Signal(e);
  }
  core.Dispatch();
  return fault.Finish(EFI_SUCCESS);
}

EFI_STATUS EFIAPI DxeCore::CloseEvent(EFI_EVENT event) {
  DxeCore &core = *g_active;
  FaultedCall fault = core.Enter("CloseEvent");
  Event *e = core.Lookup(event);
  if (!e) return core.Record("CloseEvent", EFI_INVALID_PARAMETER, "unknown event");
  if (auto error = fault.Error()) return core.Record("CloseEvent", *error, "TPL {}", e->tpl);
  e->closed = true;
  e->pending = false;
  std::erase_if(core.registrations_, [&](const Registration &r) { return r.event == e; });
  return core.Record("CloseEvent", fault.Finish(EFI_SUCCESS), "TPL {}", e->tpl);
}

EFI_STATUS EFIAPI DxeCore::InstallProtocolInterface(EFI_HANDLE *handle, const EFI_GUID *guid,
                                                    EFI_INTERFACE_TYPE type, VOID *interface) {
  DxeCore &core = *g_active;
  const void *caller = __builtin_return_address(0);
  FaultedCall fault = core.Enter("InstallProtocolInterface");
  FirmwareOut(handle, "InstallProtocolInterface's handle", caller);
  FirmwareIn(guid, "InstallProtocolInterface's GUID", caller);
  if (!handle || !guid || type != EFI_NATIVE_INTERFACE)
    return core.Record("InstallProtocolInterface", EFI_INVALID_PARAMETER, "bad arguments");
  if (auto error = fault.Error())
    return core.Record("InstallProtocolInterface", *error, "{}", NamedGuid{*guid});
  if (core.faults_.refuse_install.count(*guid))
    return core.Record("InstallProtocolInterface", EFI_OUT_OF_RESOURCES, "{}", NamedGuid{*guid});
  EFI_STATUS status = core.Install(handle, *guid, interface, "module");
  // An injected warning lets the installation happen and is what the caller gets back.
  return fault.Finish(status);
}

EFI_STATUS EFIAPI DxeCore::RegisterProtocolNotify(const EFI_GUID *guid, EFI_EVENT event,
                                                  VOID **registration) {
  DxeCore &core = *g_active;
  const void *caller = __builtin_return_address(0);
  FaultedCall fault = core.Enter("RegisterProtocolNotify");
  FirmwareIn(guid, "RegisterProtocolNotify's GUID", caller);
  FirmwareOut(registration, "RegisterProtocolNotify's registration", caller);
  if (!guid || !registration)
    return core.Record("RegisterProtocolNotify", EFI_INVALID_PARAMETER, "null");
  if (auto error = fault.Error())
    return core.Record("RegisterProtocolNotify", *error, "{}", NamedGuid{*guid});
  Event *e = core.Lookup(event);
  if (!e)
    return core.Record("RegisterProtocolNotify", EFI_INVALID_PARAMETER, "{}", NamedGuid{*guid});
  core.registrations_.push_back({*guid, e});
  *registration = e->handle;
  return core.Record("RegisterProtocolNotify", fault.Finish(EFI_SUCCESS), "{}", NamedGuid{*guid});
}

EFI_STATUS EFIAPI DxeCore::LocateProtocol(const EFI_GUID *guid, VOID *, VOID **interface) {
  DxeCore &core = *g_active;
  const void *caller = __builtin_return_address(0);
  FaultedCall fault = core.Enter("LocateProtocol");
  FirmwareIn(guid, "LocateProtocol's GUID", caller);
  FirmwareOut(interface, "LocateProtocol's interface pointer", caller);
  if (!guid || !interface) return core.Record("LocateProtocol", EFI_INVALID_PARAMETER, "null");
  if (fault.NullInterface()) {
    *interface = nullptr;
    return core.Record("LocateProtocol", EFI_SUCCESS, "{}, no interface (injected)",
                       NamedGuid{*guid});
  }
  if (auto error = fault.Error()) {
    *interface = nullptr;
    return core.Record("LocateProtocol", *error, "{}", NamedGuid{*guid});
  }
  if (!core.faults_.hidden.count(*guid))
    for (const auto &p : core.protocols_)
      if (GuidEquals(p.guid, *guid)) {
        *interface = p.interface;
        return core.Record("LocateProtocol", fault.Finish(EFI_SUCCESS), "{}", NamedGuid{*guid});
      }
  *interface = nullptr;
  return core.Record("LocateProtocol", EFI_NOT_FOUND, "{}", NamedGuid{*guid});
}

EFI_STATUS EFIAPI DxeCore::AllocatePool(EFI_MEMORY_TYPE type, UINTN size, VOID **buffer) {
  DxeCore &core = *g_active;
  FaultedCall fault = core.Enter("AllocatePool");
  FirmwareOut(buffer, "AllocatePool's buffer pointer", __builtin_return_address(0));
  auto record = [&](EFI_STATUS status) {
    return core.Record("AllocatePool", status, "{}, {} bytes", TypeName(type), size);
  };
  if (!buffer) return record(EFI_INVALID_PARAMETER);
  if (core.faults_.NextPoolCallFails() || fault.Error())
    return record(fault.Error().value_or(EFI_OUT_OF_RESOURCES));
  // The type is kept in the pool's records; the block is the firmware's to write.
  void *p = core.machine_.Memory().Allocate(size, LowMemory::kFirmwareDataTag);
  if (!p) return record(EFI_OUT_OF_RESOURCES);
  // Pool memory is not cleared; a fixed pattern shows what a module left unset.
  std::memset(p, 0xAF, size);
  *buffer = p;
  core.pool_.push_back({p, type, size, false});
  return record(fault.Finish(EFI_SUCCESS));
}

EFI_STATUS EFIAPI DxeCore::FreePool(VOID *buffer) {
  DxeCore &core = *g_active;
  FaultedCall fault = core.Enter("FreePool");
  for (auto &r : core.pool_)
    if (r.buffer == buffer && !r.freed) {
      if (auto error = fault.Error()) return core.Record("FreePool", *error, "{} bytes", r.size);
      r.freed = true;
      core.machine_.Memory().Free(buffer);
      return core.Record("FreePool", fault.Finish(EFI_SUCCESS), "{} bytes", r.size);
    }
  return core.Record("FreePool", EFI_INVALID_PARAMETER, "not a pool buffer");
}

EFI_STATUS EFIAPI DxeCore::Stall(UINTN microseconds) {
  DxeCore &core = *g_active;
  FaultedCall fault = core.Enter("Stall");
  if (auto error = fault.Error()) return core.Record("Stall", *error, "{} us", microseconds);
  uint64_t start = core.machine_.NowNs();
  core.machine_.Stall(microseconds);
  EFI_STATUS status = fault.Finish(EFI_SUCCESS);
  if (core.Recording()) core.Keep("Stall", fmt::format("{} us", microseconds), status, start);
  return status;
}

// Neither returns a status: a failing one does nothing at all.
VOID EFIAPI DxeCore::CopyMem(VOID *d, const VOID *s, UINTN n) {
  DxeCore &core = *g_active;
  const void *caller = __builtin_return_address(0);
  FaultedCall fault = core.Enter("CopyMem");
  // Neither service checks its pointers: null is an address like any other, and not firmware
  // memory.
  if (n != 0 && !d) OutsideFirmwareMemory(caller, "CopyMem's destination", 0, n);
  if (n != 0 && !s) OutsideFirmwareMemory(caller, "CopyMem's source", 0, n);
  FirmwareOut(static_cast<uint8_t *>(d), "CopyMem's destination", caller, n);
  FirmwareIn(static_cast<const uint8_t *>(s), "CopyMem's source", caller, n);
  core.Record("CopyMem", fault.Finish(EFI_SUCCESS), "{} bytes", n);
  if (!fault.Error()) std::memmove(d, s, n);
}

VOID EFIAPI DxeCore::SetMem(VOID *b, UINTN n, UINT8 v) {
  DxeCore &core = *g_active;
  FaultedCall fault = core.Enter("SetMem");
  if (n != 0 && !b) OutsideFirmwareMemory(__builtin_return_address(0), "SetMem's buffer", 0, n);
  FirmwareOut(static_cast<uint8_t *>(b), "SetMem's buffer", __builtin_return_address(0), n);
  core.Record("SetMem", fault.Finish(EFI_SUCCESS), "{} bytes of 0x{:02X}", n, v);
  if (!fault.Error()) std::memset(b, v, n);
}

// Changes the level without a step, a fault point or a record. Events at or below the new level
// then stay pending until it is lowered.
EFI_TPL EFIAPI DxeCore::RaiseTpl(EFI_TPL tpl) {
  EFI_TPL old = g_active->tpl_;
  g_active->tpl_ = tpl;
  return old;
}

VOID EFIAPI DxeCore::RestoreTpl(EFI_TPL tpl) {
  // The level has to drop before Dispatch compares events with it: going from 16 back to 4 lets a
  // pending event of TPL 8 run now.
  g_active->tpl_ = tpl;
  g_active->Dispatch();
}

}  // namespace sim
