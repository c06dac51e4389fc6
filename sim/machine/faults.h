// Fault injection: any service of the virtual platform that the modules call can be told to fail,
// at every call or at chosen calls, so that tests, board files and the fault sweep can drive
// every failure path of the modules.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "sim/machine/guid_names.h"
#include "uefi/base.h"

namespace sim {

// A place where a fault can be injected: a service of the PEI or DXE core, or an entry of a
// platform PPI or protocol. This table is the one list of them; board files, the cores, the
// models and the fault sweep all go by it.
struct FaultPoint {
  std::string_view name;   // "CreateEvent", "LocatePpi", "IpmiSendCommand", ...
  std::string_view owner;  // "boot services", "PEI services", "IPMI transport PPI", ...
  // A locate can also "succeed" without an interface.
  bool locate = false;
  // The statuses a fault sweep tries at each call: one per way the modules tell them apart
  // (an error, and a warning where a caller compares with EFI_SUCCESS).
  std::vector<EFI_STATUS> sweep;
};
const std::vector<FaultPoint> &FaultPoints();
const FaultPoint *FindFaultPoint(std::string_view name);

// One injected fault: the Nth call (1-based) of a service fails, or every call from the Nth on.
// An error status makes the call fail without effect; a warning lets it act and returns it.
// null_interface: a locate that reports EFI_SUCCESS and hands back no interface.
struct CallFault {
  std::string service;
  unsigned call = 1;
  bool from_on = false;
  EFI_STATUS status = EFI_DEVICE_ERROR;
  bool null_interface = false;
  bool operator==(const CallFault &) const = default;
};

// What a call that is to fail does instead.
struct Injection {
  EFI_STATUS status;
  bool null_interface = false;
};
// The names of the fault points, in the table's order, as board files name them. A core asking
// about a name that is not on it is a programming error, so the two never drift apart.
const std::vector<std::string> &FaultServiceNames();
bool IsFaultService(std::string_view name);

// The statuses a board file can name, "EFI_SUCCESS" to "EFI_ALREADY_STARTED".
const std::vector<std::pair<std::string, EFI_STATUS>> &StatusNames();
std::optional<EFI_STATUS> StatusByName(std::string_view name);
std::string StatusText(EFI_STATUS status);  // the name, or "status 0x..."

struct Faults {
  // Service name -> the status every call of it returns.
  std::map<std::string, EFI_STATUS> service_status;
  // Faults of chosen calls; they take precedence over service_status.
  std::vector<CallFault> calls;
  // PPIs and protocols that LocatePpi / LocateProtocol do not find even when installed.
  std::set<EFI_GUID> hidden;
  // Installations of these GUIDs are refused.
  std::set<EFI_GUID> refuse_install;
  // The Nth AllocatePool call of the boot (1-based) fails; 0 = none. pool_exhausted fails all.
  unsigned fail_pool_call = 0;
  bool pool_exhausted = false;
  unsigned pool_calls = 0;

  // Every call the modules made of a fault point, in order: the fault sweep's plan.
  struct Seen {
    std::string service;
    unsigned call;
    bool operator==(const Seen &) const = default;
  };
  std::vector<Seen> seen;
  // Every fault that fired: the call it took over and the status it gave (a warning, or an error
  // the call failed with; a null interface reports EFI_SUCCESS).
  struct Fired {
    std::string service;
    unsigned call;
    EFI_STATUS status;
    bool null_interface = false;
    bool operator==(const Fired &) const = default;
  };
  std::vector<Fired> fired;
  // Fuzz targets, which build a board for every input and plan no sweep, keep no list.
  bool keep_seen = true;

  unsigned CallsOf(std::string_view service) const;

  std::optional<EFI_STATUS> StatusOf(const std::string &service) const {
    if (!IsFaultService(service))
      throw std::logic_error("\"" + service + "\" is not in the list of services that can fail");
    auto it = service_status.find(service);
    if (it == service_status.end()) return std::nullopt;
    return it->second;
  }
  // Counts an allocation of pool; true when the board's pool settings make it fail (with
  // EFI_OUT_OF_RESOURCES).
  bool NextPoolCallFails() {
    ++pool_calls;
    bool fails = pool_exhausted || pool_calls == fail_pool_call;
    if (fails) fired.push_back({"AllocatePool", pool_calls, EFI_OUT_OF_RESOURCES});
    return fails;
  }
  bool operator==(const Faults &) const = default;

 private:
  friend class FaultedCall;
  // Counts one call of a fault point and says whether it is to fail, and how. Only FaultedCall
  // asks, so that every modelled service keeps the same rule.
  std::optional<Injection> Consult(const char *service);
  // What the board's plan says of call n of the point consulted last.
  std::optional<Injection> ConsultPlan(unsigned n);
  // Notes an injection of the service consulted last, at this call, as fired.
  Injection Fire(Injection injection, unsigned call);

  // The calls of each fault point so far, by its place in FaultPoints(), and the one consulted
  // last.
  std::vector<unsigned> calls_of_point_ = std::vector<unsigned>(FaultPoints().size());
  size_t last_point_ = 0;
};

// One call of a fault point, and the one rule every modelled service keeps: the call is counted
// when it begins; an injected error fails it before it acts (Error), and an injected warning lets
// it act and takes the place of its success (Finish).
//
//   FaultedCall call(faults, "SignalEvent");
//   if (auto error = call.Error()) return *error;
//   ... act ...
//   return call.Finish(status);
class FaultedCall {
 public:
  // service: the fault point's name, a literal (or a name that lives as long): its address stands
  // for the name once it has been looked up.
  FaultedCall(Faults &faults, const char *service) : injection_(faults.Consult(service)) {}

  // The error the call fails with at once, without acting; nullopt: the call acts.
  std::optional<EFI_STATUS> Error() const {
    if (injection_ && EFI_ERROR(injection_->status)) return injection_->status;
    return std::nullopt;
  }
  // Whether a fault was injected into this call at all (reports mark such calls).
  bool Injected() const { return injection_.has_value(); }
  // A locate told to report success without an interface.
  bool NullInterface() const { return injection_ && injection_->null_interface; }
  // What the call returns after acting: an injected warning in place of a success, else the
  // call's own status.
  EFI_STATUS Finish(EFI_STATUS status) const {
    return injection_ && !EFI_ERROR(status) ? injection_->status : status;
  }

 private:
  std::optional<Injection> injection_;
};

}  // namespace sim
