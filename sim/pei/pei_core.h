// The PEI core of the virtual board: the PPI database with notify-on-install dispatch, the pool,
// the read-only variable PPI over the board's variable store, and the services table whose
// address the core keeps in the four bytes below the IDT base, as a real PEI core does.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/call_record.h"
#include "sim/machine/faults.h"
#include "sim/machine/machine.h"
#include "uefi/pei_services.h"

namespace sim {

struct Variable {
  std::u16string name;
  EFI_GUID guid;
  uint32_t attributes = 7;
  std::vector<uint8_t> data;
};

class PeiCore {
 public:
  PeiCore(Machine &machine, Faults &faults);
  ~PeiCore();

  // What the dispatcher hands to a module and its callbacks.
  EFI_PEI_SERVICES **Services() { return services_pointer_; }

  // Installs a PPI on behalf of the platform (the descriptor lives in firmware memory).
  void InstallPlatformPpi(const EFI_GUID &guid, void *ppi, const std::string &installer);

  std::vector<Variable> variables;

  struct PpiRecord {
    EFI_GUID guid;
    void *ppi;
    const EFI_PEI_PPI_DESCRIPTOR *descriptor;
    std::string installer;
    uint64_t ns;
  };
  const std::vector<PpiRecord> &Ppis() const { return ppis_; }
  // The service calls, kept while the machine describes what it does.
  const std::vector<CallRecord> &Calls() const { return calls_; }
  // Every callback run, with the virtual time it took.
  struct NotifyRun {
    EFI_GUID guid;
    EFI_PEIM_NOTIFY_ENTRY_POINT notify;
    uint64_t start_ns;
    uint64_t end_ns;
    EFI_STATUS status;
  };
  const std::vector<NotifyRun> &NotifyRuns() const { return notify_runs_; }
  unsigned NotifyCount() const { return static_cast<unsigned>(notifies_.size()); }
  void *Locate(const EFI_GUID &guid) const;

  static PeiCore *Active();
  void MakeActive();

  // For the PPI models: a PPI entry that takes the services pointer checks it is the one the
  // core handed out, and the boot fails as a fault naming the caller when it is not.
  static void CheckServices(const EFI_PEI_SERVICES **services, const char *entry,
                            const void *caller);

  // The memory PEI's pool comes from.
  LowMemory &Memory() { return *memory_; }

 private:
  static EFI_STATUS EFIAPI InstallPpiThunk(const EFI_PEI_SERVICES **,
                                           const EFI_PEI_PPI_DESCRIPTOR *);
  static EFI_STATUS EFIAPI LocatePpiThunk(const EFI_PEI_SERVICES **, const EFI_GUID *, UINTN,
                                          EFI_PEI_PPI_DESCRIPTOR **, VOID **);
  static EFI_STATUS EFIAPI NotifyPpiThunk(const EFI_PEI_SERVICES **,
                                          const EFI_PEI_NOTIFY_DESCRIPTOR *);
  static EFI_STATUS EFIAPI AllocatePoolThunk(const EFI_PEI_SERVICES **, UINTN, VOID **);
  static EFI_STATUS EFIAPI GetVariableThunk(const EFI_PEI_READ_ONLY_VARIABLE2_PPI *, const CHAR16 *,
                                            const EFI_GUID *, UINT32 *, UINTN *, VOID *);

  static PeiCore &Called(const EFI_PEI_SERVICES **services, const char *service,
                         const void *caller);
  // A registered notification: the descriptor the callback is handed, and what the core read
  // from it once, checked, at registration.
  struct NotifyRecord {
    const EFI_PEI_NOTIFY_DESCRIPTOR *descriptor;
    EFI_GUID guid;
    EFI_PEIM_NOTIFY_ENTRY_POINT notify;
  };
  // caller: the module's return address, nullptr for the platform's own PPIs.
  EFI_STATUS InstallPpi(const EFI_PEI_PPI_DESCRIPTOR *list, const std::string &installer,
                        const void *caller);
  EFI_STATUS NotifyPpi(const EFI_PEI_NOTIFY_DESCRIPTOR *list, const void *caller);
  void RunNotify(const NotifyRecord &notify, void *ppi);
  // One PEI service call, for the call list and the trace. Its detail is formatted only when one
  // of them keeps it: a run that describes nothing (a sweep) keeps neither.
  template <typename... A>
  EFI_STATUS Record(std::string_view service, EFI_STATUS status, fmt::format_string<A...> detail,
                    A &&...args) {
    if (Recording()) Keep(service, fmt::format(detail, std::forward<A>(args)...), status);
    return status;
  }
  void Keep(std::string_view service, std::string detail, EFI_STATUS status);
  bool Recording() const;

  Machine &machine_;
  Faults &faults_;
  std::unique_ptr<LowMemory> memory_;
  EFI_PEI_SERVICES *table_ = nullptr;
  EFI_PEI_SERVICES **services_pointer_ = nullptr;
  EFI_PEI_READ_ONLY_VARIABLE2_PPI *variable_ppi_ = nullptr;
  std::vector<PpiRecord> ppis_;
  std::vector<NotifyRecord> notifies_;
  std::vector<CallRecord> calls_;
  std::vector<NotifyRun> notify_runs_;
  PeiCore *previous_ = nullptr;
};

}  // namespace sim
