// Board-file tables of fault injection ([faults]).
#include "sim/boardfile/faults_table.h"

#include "sim/machine/faults.h"
#include "sim/machine/guid_names.h"

namespace sim {

namespace {

// Describes the [faults] table and turns it into the Faults part of BoardConfig. The schema takes
// its choices from the lists of known services, statuses and GUID names, so the parser can look a
// checked name up again and use the result directly. ParseFaultsTable reads the plain keys itself
// and hands each entry of faults.services to ParseServiceFault, which stores either one status for
// all calls of a service or one or more CallFault records built by ParseCallFault.
std::vector<std::string> ServiceChoices() {
  return FaultServiceNames();
}

// Keeps the order of StatusNames(). ParseCallFault and ParseServiceFault dereference
// StatusByName() on names taken from this list, so both must draw on the same statuses.
std::vector<std::string> StatusChoices() {
  std::vector<std::string> names;
  for (const auto &[name, status] : StatusNames()) names.push_back(name);
  return names;
}

}  // namespace

const SchemaTable &FaultsTableSchema() {
  // Describes one CallFault, whether it stands alone or as an element of an array. The rules
  // between keys, such as call against from_call, are not expressed here; ParseCallFault enforces
  // them.
  static const SchemaTable call_fault{
      .path = "faults.services.<service>",
      .title = "a service's chosen calls that fail",
      .meaning =
          "Calls are counted from 1 in each boot; PEI's and DXE's AllocatePool count "
          "together.",
      .keys = {{.name = "call",
                .type = KeyType::kInteger,
                .meaning = "the one call that fails (give call or from_call)",
                .min = 1,
                .max = 1u << 30},
               {.name = "from_call",
                .type = KeyType::kInteger,
                .meaning = "the first of the calls that fail: it and every later one",
                .min = 1,
                .max = 1u << 30},
               {.name = "status",
                .type = KeyType::kChoice,
                .meaning = "what the call returns: an error fails it without effect, a warning "
                           "lets it act; by default the service's usual error, the first the "
                           "fault sweep tries",
                .choices = StatusChoices},
               {.name = "null_interface",
                .type = KeyType::kBool,
                .meaning = "LocatePpi and LocateProtocol only: the call reports EFI_SUCCESS and "
                           "hands back no interface",
                .fallback = "false"}},
      .example =
          "CreateEvent = { call = 2, status = \"EFI_OUT_OF_RESOURCES\" }\n"
          "IpmiSendCommand = { from_call = 4, status = \"EFI_DEVICE_ERROR\" }\n"
          "LocateProtocol = [{ call = 1, null_interface = true }, { call = 3, status = "
          "\"EFI_NOT_FOUND\" }]",
  };
  // The value has a choice type and a table at once because an entry may be a plain status or a
  // table of call_fault's keys. ParseServiceFault tells the forms apart.
  static const SchemaTable services{
      .path = "faults.services",
      .title = "services that fail",
      .meaning = "",
      .keys = {},
      .map_key = SchemaKey{.name = "<service>",
                           .type = KeyType::kChoice,
                           .meaning = "the service",
                           .choices = ServiceChoices},
      .map_value = SchemaKey{.name = "(value)",
                             .type = KeyType::kChoice,
                             .meaning = "the status every call returns (an error makes it fail "
                                        "without effect, a warning lets it act and returns the "
                                        "warning); or a table, or an array of tables, choosing "
                                        "the calls that fail",
                             .choices = StatusChoices,
                             .table = &call_fault},
  };
  static const SchemaTable table{
      .path = "faults",
      .title = "fault injection",
      .meaning =
          "Services of the virtual platform that fail, so that every failure path of the "
          "modules can be driven.",
      .keys = {
          {.name = "hidden",
           .type = KeyType::kNames,
           .meaning = "PPIs and protocols that LocatePpi and LocateProtocol do not find, even "
                      "when installed",
           .fallback = "[]",
           .choices = KnownGuidNames},
          {.name = "refuse_install",
           .type = KeyType::kNames,
           .meaning = "PPIs and protocols whose installation is refused",
           .fallback = "[]",
           .choices = KnownGuidNames},
          {.name = "services",
           .type = KeyType::kTable,
           .meaning = "services that fail, by name",
           .table = &services},
          {.name = "fail_pool_call",
           .type = KeyType::kInteger,
           .meaning = "the Nth AllocatePool call of every boot fails (0: none)",
           .fallback = "0",
           .max = 1u << 20},
          {.name = "pool_exhausted",
           .type = KeyType::kBool,
           .meaning = "every AllocatePool call fails",
           .fallback = "false"},
      }};
  return table;
}

namespace {

// { call = 2, status = "..." } or { from_call = 2, ... } or { call = 1, null_interface = true }.
CallFault ParseCallFault(TomlSection &t, const std::string &service) {
  CallFault f;
  f.service = service;
  // Equal results mean that both keys are present or both are missing, and either case is refused.
  if (t.Has("call") == t.Has("from_call")) t.Fail("call", "give either call or from_call");
  f.from_on = t.Has("from_call");
  // The key read is known to be present, so the fallback 1 is not used. With { from_call = 4 }
  // this gives from_on = true and call = 4, which means calls 4, 5, 6 and so on; with { call = 4 }
  // only the fourth.
  f.call = static_cast<unsigned>(t.Integer(f.from_on ? "from_call" : "call", 1));
  f.null_interface = t.Bool("null_interface", false);
  if (f.null_interface && !FindFaultPoint(service)->locate)
    t.Fail("null_interface", "only LocatePpi and LocateProtocol can succeed without an interface");
  // The outcome of such a call is already fixed as EFI_SUCCESS, so a status beside it would
  // contradict it.
  if (f.null_interface && t.Has("status"))
    t.Fail("status", "a locate without an interface reports EFI_SUCCESS");
  if (!f.null_interface) {
    // Without a status, the call fails as the fault sweep first makes it fail, so that
    // --sweep faults.services.Stall.call=1..40 needs nothing more.
    const FaultPoint *point = FindFaultPoint(service);
    // The first status of the service's sweep list is the default; a service with no fault point
    // or an empty list gets EFI_DEVICE_ERROR.
    f.status = point && !point->sweep.empty() ? point->sweep.front() : EFI_DEVICE_ERROR;
    // A given status replaces the default. Choice() refuses names outside StatusChoices, which is
    // why the lookup can be dereferenced.
    if (t.Has("status")) f.status = *StatusByName(t.Choice("status", ""));
  }
  // Has to stay after the last read: a key that no accessor has read by now counts as unknown, so
  // a new key must be read above this line.
  t.RejectUnknownKeys();
  return f;
}

// One entry of [faults.services]: the service's name and what its calls return, at every call
// or at chosen ones.
void ParseServiceFault(TomlSection &services, const std::string &name, Faults &faults) {
  // Fail() does not return, so the code below sees only names that IsFaultService() accepts.
  if (!IsFaultService(name)) services.Fail(name, UnknownNameMessage(name, FaultServiceNames()));
  if (services.IsTable(name)) {
    TomlSection t = services.Table(name);
    faults.calls.push_back(ParseCallFault(t, name));
  } else if (services.IsArray(name)) {
    // An array gives one CallFault per element, in file order, all for the same service.
    for (TomlSection &t : services.Tables(name)) faults.calls.push_back(ParseCallFault(t, name));
  } else {
    // What is neither a table nor an array is read as a status name, as in Stall =
    // "EFI_DEVICE_ERROR", and applies to all calls of the service.
    faults.service_status[name] = *StatusByName(services.Choice(name, ""));
  }
}

}  // namespace

void ParseFaultsTable(TomlSection &s, BoardConfig &c) {
  // Names() lets through only the key's choices, here KnownGuidNames, so GuidByName() is expected
  // to know each one. A choice added without a GUID would break this dereference.
  for (const auto &name : s.Names("hidden", {})) c.faults.hidden.insert(*GuidByName(name));
  for (const auto &name : s.Names("refuse_install", {}))
    c.faults.refuse_install.insert(*GuidByName(name));
  TomlSection services = s.Table("services");
  // The keys of this table are service names, not fixed keys, so they are listed from the file and
  // checked one at a time.
  for (const auto &name : services.Keys()) ParseServiceFault(services, name, c.faults);
  c.faults.fail_pool_call =
      static_cast<unsigned>(s.Integer("fail_pool_call", c.faults.fail_pool_call));
  c.faults.pool_exhausted = s.Bool("pool_exhausted", c.faults.pool_exhausted);
}

}  // namespace sim
