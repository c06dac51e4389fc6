#include "sim/pei/pei_core.h"

#include <fmt/format.h>

#include <cstring>

#include "sim/machine/firmware_context.h"
#include "sim/machine/firmware_memory.h"
#include "sim/machine/guid_names.h"
#include "sim/machine/module_calls.h"

namespace sim {

namespace {
PeiCore *g_active = nullptr;
constexpr uint32_t kPeiPoolTag = 0x5045;  // "PE"
// PEI's pool comes from memory of its own, as on a real board, where PEI allocates from what it
// was given before DXE's memory exists. It also keeps DXE's pool addresses independent of the
// sizes PEI asks for (a descriptor is 12 bytes in the IA-32 image, 24 in the host build).
constexpr size_t kPeiMemorySize = 64 * 1024;

// Variable names are short; a name without a terminator in reach is cut here.
constexpr size_t kMaxVariableName = 64;

std::string Utf8(const std::u16string &s) {
  std::string out;
  for (char16_t c : s) out += static_cast<char>(c < 0x80 ? c : '?');
  return out;
}
}  // namespace

PeiCore *PeiCore::Active() {
  return g_active;
}
void PeiCore::MakeActive() {
  g_active = this;
}

PeiCore::PeiCore(Machine &machine, Faults &faults) : machine_(machine), faults_(faults) {
  auto &mem = machine_.Memory();
  memory_ = std::make_unique<LowMemory>(mem.Allocate(kPeiMemorySize), kPeiMemorySize);
  table_ = static_cast<EFI_PEI_SERVICES *>(
      mem.Allocate(sizeof(EFI_PEI_SERVICES), LowMemory::kServiceTableTag));
  table_->Hdr.Signature = 0x5652455320494550ull;  // "PEI SERV"
  table_->Hdr.HeaderSize = sizeof(EFI_PEI_SERVICES);
  table_->InstallPpi = &InstallPpiThunk;
  table_->LocatePpi = &LocatePpiThunk;
  table_->NotifyPpi = &NotifyPpiThunk;
  table_->AllocatePool = &AllocatePoolThunk;
  services_pointer_ = static_cast<EFI_PEI_SERVICES **>(mem.Allocate(sizeof(void *)));
  *services_pointer_ = table_;

  // The IDT, with the services pointer in the four bytes below its base.
  auto *idt = static_cast<uint8_t *>(mem.Allocate(16 + 256 * 8));
  uint32_t pointer32 = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(services_pointer_));
  std::memcpy(idt + 12, &pointer32, 4);
  machine_.Cpu().idt_base = reinterpret_cast<uintptr_t>(idt + 16);
  machine_.Cpu().idt_limit = 256 * 8 - 1;

  variable_ppi_ = static_cast<EFI_PEI_READ_ONLY_VARIABLE2_PPI *>(
      mem.Allocate(sizeof(EFI_PEI_READ_ONLY_VARIABLE2_PPI), LowMemory::kServiceTableTag));
  variable_ppi_->GetVariable = &GetVariableThunk;
  previous_ = g_active;
  g_active = this;
  InstallPlatformPpi(gEfiPeiReadOnlyVariable2PpiGuid, variable_ppi_, "platform");
}

PeiCore::~PeiCore() {
  if (g_active == this) g_active = previous_;
}

void PeiCore::Keep(std::string_view service, std::string detail, EFI_STATUS status) {
  if (TraceEvent *e = machine_.GetTrace().Add(machine_.NowNs(), TraceCategory::kPei, service)) {
    if (!detail.empty()) e->Arg("detail", detail);
    e->Arg("status", StatusText(status));
  }
  if (machine_.describes)
    calls_.push_back({machine_.NowNs(), std::string(service), std::move(detail), status});
}

bool PeiCore::Recording() const {
  return machine_.describes || machine_.GetTrace().Keeps(TraceCategory::kPei);
}

void PeiCore::InstallPlatformPpi(const EFI_GUID &guid, void *ppi, const std::string &installer) {
  auto *desc = static_cast<EFI_PEI_PPI_DESCRIPTOR *>(
      machine_.Memory().Allocate(sizeof(EFI_PEI_PPI_DESCRIPTOR) + sizeof(EFI_GUID)));
  auto *g = reinterpret_cast<EFI_GUID *>(desc + 1);
  *g = guid;
  desc->Flags = EFI_PEI_PPI_DESCRIPTOR_PPI | EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST;
  desc->Guid = g;
  desc->Ppi = ppi;
  InstallPpi(desc, installer, nullptr);
}

void *PeiCore::Locate(const EFI_GUID &guid) const {
  for (const auto &p : ppis_)
    if (GuidEquals(p.guid, guid)) return p.ppi;
  return nullptr;
}

namespace {

// A descriptor list whose last entry does not say so is cut here, as a fault: a real PEI core
// would read on through memory.
constexpr unsigned kMaxDescriptors = 64;

// The descriptor at index i of a list, checked; a list longer than the core takes ends the boot.
template <typename Descriptor>
const Descriptor *DescriptorAt(const Descriptor *list, unsigned i, const char *service,
                               const void *caller) {
  if (i == kMaxDescriptors)
    FirmwareContext::ModelFault(caller, "{} was handed a list without an end", service);
  const Descriptor *d = FirmwareIn(list + i, "a descriptor of the list", caller);
  if (!d->Guid)
    FirmwareContext::ModelFault(caller, "{} was handed a descriptor without a GUID", service);
  FirmwareIn(d->Guid, "a descriptor's GUID", caller);
  return d;
}

}  // namespace

EFI_STATUS PeiCore::InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *list, const std::string &installer,
                               const void *caller) {
  if (!list) return Record("InstallPpi", EFI_INVALID_PARAMETER, "null");
  // Record the whole list first, then notify, so callbacks see every PPI of the list. The
  // second pass walks the list again rather than a list of its own: a callback can end the boot
  // and abandon this frame, which must then own nothing on the host heap.
  for (unsigned i = 0;; ++i) {
    const EFI_PEI_PPI_DESCRIPTOR *d = DescriptorAt(list, i, "InstallPpi", caller);
    if (faults_.refuse_install.count(*d->Guid)) {
      Record("InstallPpi", EFI_OUT_OF_RESOURCES, "{}", NamedGuid{*d->Guid});
    } else {
      ppis_.push_back({*d->Guid, d->Ppi, d, installer, machine_.NowNs()});
      Record("InstallPpi", EFI_SUCCESS, "{}", NamedGuid{*d->Guid});
    }
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  for (unsigned i = 0;; ++i) {
    const EFI_PEI_PPI_DESCRIPTOR *d = DescriptorAt(list, i, "InstallPpi", caller);
    // Index loop: a callback may register further notifications.
    if (!faults_.refuse_install.count(*d->Guid))
      for (size_t n = 0; n < notifies_.size(); ++n)
        if (GuidEquals(notifies_[n].guid, *d->Guid)) RunNotify(notifies_[n], d->Ppi);
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  return EFI_SUCCESS;
}

EFI_STATUS PeiCore::NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *list, const void *caller) {
  if (!list) return Record("NotifyPpi", EFI_INVALID_PARAMETER, "null");
  size_t first = notifies_.size();
  for (unsigned i = 0;; ++i) {
    const EFI_PEI_NOTIFY_DESCRIPTOR *d = DescriptorAt(list, i, "NotifyPpi", caller);
    notifies_.push_back({d, *d->Guid, d->Notify});
    Record("NotifyPpi", EFI_SUCCESS, "{}", NamedGuid{*d->Guid});
    if (d->Flags & EFI_PEI_PPI_DESCRIPTOR_TERMINATE_LIST) break;
  }
  // A callback for a PPI that is already installed runs at registration, in order (by index
  // into the records, as InstallPpi does, so that this frame owns nothing a callback could
  // abandon).
  for (size_t n = first, last = notifies_.size(); n < last; ++n) {
    if (notifies_[n].descriptor->Flags & EFI_PEI_PPI_DESCRIPTOR_NOTIFY_CALLBACK)
      for (size_t i = 0; i < ppis_.size(); ++i)
        if (GuidEquals(ppis_[i].guid, notifies_[n].guid)) RunNotify(notifies_[n], ppis_[i].ppi);
  }
  return EFI_SUCCESS;
}

// The trace shows the notification where it starts; the callback's own span follows it.
void PeiCore::RunNotify(const NotifyRecord &notify, void *ppi) {
  uint64_t start = machine_.NowNs();
  // Copied: a callback may register notifications, and the records move.
  const NotifyRecord run = notify;
  if (TraceEvent *e = machine_.GetTrace().Add(start, TraceCategory::kPei, "notify"))
    e->Arg("ppi", GuidName(run.guid));
  EFI_STATUS status = CallModuleAs("PPI notify callback", run.notify, services_pointer_,
                                   const_cast<EFI_PEI_NOTIFY_DESCRIPTOR *>(run.descriptor), ppi);
  notify_runs_.push_back({run.guid, run.notify, start, machine_.NowNs(), status});
  if (machine_.describes)
    calls_.push_back({machine_.NowNs(), "notify",
                      fmt::format("{} took {} ns", GuidName(run.guid), machine_.NowNs() - start),
                      status});
}

void PeiCore::CheckServices(const EFI_PEI_SERVICES **services, const char *entry,
                            const void *caller) {
  PeiCore *core = g_active;
  if (!core || services == const_cast<const EFI_PEI_SERVICES **>(core->services_pointer_)) return;
  FirmwareContext::ModelFault(
      caller, "{} called with PeiServices 0x{:X}, not the services pointer 0x{:X}", entry,
      reinterpret_cast<uintptr_t>(services), reinterpret_cast<uintptr_t>(core->services_pointer_));
}

// Every service the module calls checks that it was handed the services pointer the core gave
// out: a module that passes anything else would crash a real PEI core.
PeiCore &PeiCore::Called(const EFI_PEI_SERVICES **services, const char *service,
                         const void *caller) {
  PeiCore &core = *g_active;
  core.machine_.Step();
  if (services != const_cast<const EFI_PEI_SERVICES **>(core.services_pointer_))
    FirmwareContext::ModelFault(
        caller, "PEI services: {} called with PeiServices 0x{:X}, not the services pointer 0x{:X}",
        service, reinterpret_cast<uintptr_t>(services),
        reinterpret_cast<uintptr_t>(core.services_pointer_));
  return core;
}

EFI_STATUS EFIAPI PeiCore::InstallPpiThunk(const EFI_PEI_SERVICES **services,
                                           const EFI_PEI_PPI_DESCRIPTOR *list) {
  const void *caller = __builtin_return_address(0);
  PeiCore &core = Called(services, "InstallPpi", caller);
  FaultedCall fault(core.faults_, "InstallPpi");
  if (auto error = fault.Error()) {
    if (!list) return core.Record("InstallPpi", *error, "null");
    return core.Record("InstallPpi", *error, "{}",
                       NamedGuid{*DescriptorAt(list, 0, "InstallPpi", caller)->Guid});
  }
  return fault.Finish(core.InstallPpi(list, "module", caller));
}

EFI_STATUS EFIAPI PeiCore::LocatePpiThunk(const EFI_PEI_SERVICES **services, const EFI_GUID *guid,
                                          UINTN instance, EFI_PEI_PPI_DESCRIPTOR **descriptor,
                                          VOID **ppi) {
  const void *caller = __builtin_return_address(0);
  PeiCore &core = Called(services, "LocatePpi", caller);
  if (!guid || !ppi) return core.Record("LocatePpi", EFI_INVALID_PARAMETER, "null");
  FirmwareIn(guid, "LocatePpi's GUID", caller);
  FirmwareOut(ppi, "LocatePpi's PPI pointer", caller);
  FirmwareOut(descriptor, "LocatePpi's descriptor pointer", caller);
  FaultedCall fault(core.faults_, "LocatePpi");
  if (fault.NullInterface()) {
    *ppi = nullptr;
    return core.Record("LocatePpi", EFI_SUCCESS, "{}, no interface (injected)", NamedGuid{*guid});
  }
  if (auto error = fault.Error()) return core.Record("LocatePpi", *error, "{}", NamedGuid{*guid});
  if (!core.faults_.hidden.count(*guid)) {
    UINTN seen = 0;
    for (const auto &p : core.ppis_) {
      if (!GuidEquals(p.guid, *guid)) continue;
      if (seen++ != instance) continue;
      *ppi = p.ppi;
      if (descriptor) *descriptor = const_cast<EFI_PEI_PPI_DESCRIPTOR *>(p.descriptor);
      return core.Record("LocatePpi", fault.Finish(EFI_SUCCESS), "{}", NamedGuid{*guid});
    }
  }
  return core.Record("LocatePpi", EFI_NOT_FOUND, "{}", NamedGuid{*guid});
}

EFI_STATUS EFIAPI PeiCore::NotifyPpiThunk(const EFI_PEI_SERVICES **services,
                                          const EFI_PEI_NOTIFY_DESCRIPTOR *list) {
  const void *caller = __builtin_return_address(0);
  PeiCore &core = Called(services, "NotifyPpi", caller);
  FaultedCall fault(core.faults_, "NotifyPpi");
  if (auto error = fault.Error()) {
    if (!list) return core.Record("NotifyPpi", *error, "null");
    return core.Record("NotifyPpi", *error, "{}",
                       NamedGuid{*DescriptorAt(list, 0, "NotifyPpi", caller)->Guid});
  }
  return fault.Finish(core.NotifyPpi(list, caller));
}

EFI_STATUS EFIAPI PeiCore::AllocatePoolThunk(const EFI_PEI_SERVICES **services, UINTN size,
                                             VOID **buffer) {
  const void *caller = __builtin_return_address(0);
  PeiCore &core = Called(services, "AllocatePool", caller);
  if (!buffer) return core.Record("AllocatePool", EFI_INVALID_PARAMETER, "null");
  FirmwareOut(buffer, "AllocatePool's buffer pointer", caller);
  FaultedCall fault(core.faults_, "AllocatePool");
  if (core.faults_.NextPoolCallFails() || fault.Error())
    return core.Record("AllocatePool", fault.Error().value_or(EFI_OUT_OF_RESOURCES), "{} bytes",
                       size);
  void *p = core.memory_->Allocate(size, kPeiPoolTag);
  if (!p) return core.Record("AllocatePool", EFI_OUT_OF_RESOURCES, "{} bytes", size);
  // Pool memory is not cleared by the PEI core; a fixed pattern shows what a module left unset.
  std::memset(p, 0xAF, size);
  *buffer = p;
  return core.Record("AllocatePool", fault.Finish(EFI_SUCCESS), "{} bytes", size);
}

EFI_STATUS EFIAPI PeiCore::GetVariableThunk(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *This,
                                            const CHAR16 *name, const EFI_GUID *guid,
                                            UINT32 *attributes, UINTN *size, VOID *data) {
  PeiCore &core = *g_active;
  const void *caller = __builtin_return_address(0);
  core.machine_.Step();
  if (This != core.variable_ppi_)
    FirmwareContext::ModelFault(
        caller,
        "read-only variable PPI: GetVariable called with This 0x{:X}, not its interface 0x{:X}",
        reinterpret_cast<uintptr_t>(This), reinterpret_cast<uintptr_t>(core.variable_ppi_));
  // Everything the call reaches is checked before anything is kept on the host heap: a check
  // that fails ends the boot here and leaves this frame behind.
  FirmwareIn(guid, "GetVariable's GUID", caller);
  FirmwareOut(size, "GetVariable's size", caller);
  FirmwareOut(attributes, "GetVariable's attributes", caller);
  size_t length = FirmwareStringLength(reinterpret_cast<const char16_t *>(name), kMaxVariableName,
                                       "GetVariable's name", caller);
  // A copy on this frame, as the name may sit anywhere the firmware placed it.
  char16_t wanted[kMaxVariableName];
  if (name) std::memcpy(wanted, name, length * sizeof(char16_t));
  const Variable *found = nullptr;
  if (name && guid)
    for (const auto &v : core.variables)
      if (v.name.size() == length && std::equal(wanted, wanted + length, v.name.begin()) &&
          GuidEquals(v.guid, *guid))
        found = &v;
  if (found && size && *size >= found->data.size())
    FirmwareOut(static_cast<uint8_t *>(data), "GetVariable's data", caller, found->data.size());
  std::string label = Utf8(name ? std::u16string(wanted, length) : std::u16string());
  if (!name || !guid || !size)
    return core.Record("GetVariable", EFI_INVALID_PARAMETER, "{}", label);
  FaultedCall fault(core.faults_, "GetVariable");
  if (auto error = fault.Error()) return core.Record("GetVariable", *error, "{}", label);
  if (found) {
    const Variable &v = *found;
    if (*size < v.data.size()) {
      *size = v.data.size();
      return core.Record("GetVariable", EFI_BUFFER_TOO_SMALL, "{}", label);
    }
    if (!data && !v.data.empty())
      return core.Record("GetVariable", EFI_INVALID_PARAMETER, "{}", label);
    if (!v.data.empty()) std::memcpy(data, v.data.data(), v.data.size());
    *size = v.data.size();
    if (attributes) *attributes = v.attributes;
    return core.Record("GetVariable", fault.Finish(EFI_SUCCESS), "{}, {} bytes", label,
                       v.data.size());
  }
  return core.Record("GetVariable", EFI_NOT_FOUND, "{}", label);
}

}  // namespace sim
