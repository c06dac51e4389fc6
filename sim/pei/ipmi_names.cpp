/*
 * Turns IPMI network function and command numbers into text for display. Network functions go
 * through a switch and commands through a linear scan of a constant table, and neither lookup
 * keeps state. Both clear the low bit first, so a request and its response share one name. An
 * empty string means no name is known, and the caller picks its own fallback.
 */
#include "sim/pei/ipmi_names.h"

namespace sim {

namespace {

struct Command {
  uint8_t netfn;
  uint8_t command;
  const char *name;
};

constexpr uint8_t kChassis = 0x00, kSensorEvent = 0x04, kApp = 0x06, kStorage = 0x0A,
                  kTransport = 0x0C;

// Rows must hold the even request number: the lookup clears bit 0 before comparing, so a row with
// an odd netfn would never match.
const Command kCommands[] = {
    {kChassis, 0x00, "Get Chassis Capabilities"},
    {kChassis, 0x01, "Get Chassis Status"},
    {kChassis, 0x02, "Chassis Control"},
    {kChassis, 0x08, "Set System Boot Options"},
    {kChassis, 0x09, "Get System Boot Options"},
    {kSensorEvent, 0x02, "Platform Event"},
    {kSensorEvent, 0x2D, "Get Sensor Reading"},
    {kApp, 0x01, "Get Device ID"},
    {kApp, 0x02, "Cold Reset"},
    {kApp, 0x03, "Warm Reset"},
    {kApp, 0x04, "Get Self Test Results"},
    {kApp, 0x06, "Set ACPI Power State"},
    {kApp, 0x07, "Get ACPI Power State"},
    {kApp, 0x08, "Get Device GUID"},
    {kApp, 0x22, "Reset Watchdog Timer"},
    {kApp, 0x24, "Set Watchdog Timer"},
    {kApp, 0x25, "Get Watchdog Timer"},
    {kApp, 0x2E, "Set BMC Global Enables"},
    {kApp, 0x2F, "Get BMC Global Enables"},
    {kApp, 0x30, "Clear Message Flags"},
    {kApp, 0x31, "Get Message Flags"},
    {kApp, 0x33, "Get Message"},
    {kApp, 0x34, "Send Message"},
    {kApp, 0x35, "Read Event Message Buffer"},
    {kApp, 0x37, "Get System GUID"},
    {kApp, 0x38, "Get Channel Authentication Capabilities"},
    {kApp, 0x42, "Get Channel Info"},
    {kApp, 0x52, "Master Write-Read"},
    {kStorage, 0x10, "Get FRU Inventory Area Info"},
    {kStorage, 0x11, "Read FRU Data"},
    {kStorage, 0x12, "Write FRU Data"},
    {kStorage, 0x20, "Get SDR Repository Info"},
    {kStorage, 0x22, "Reserve SDR Repository"},
    {kStorage, 0x23, "Get SDR"},
    {kStorage, 0x40, "Get SEL Info"},
    {kStorage, 0x42, "Reserve SEL"},
    {kStorage, 0x43, "Get SEL Entry"},
    {kStorage, 0x44, "Add SEL Entry"},
    {kStorage, 0x48, "Get SEL Time"},
    {kStorage, 0x49, "Set SEL Time"},
    {kTransport, 0x01, "Set LAN Configuration Parameters"},
    {kTransport, 0x02, "Get LAN Configuration Parameters"},
};

}  // namespace

std::string IpmiNetFnName(uint8_t netfn) {
  // The mask keeps bits 1 to 5: 0x07 becomes 0x06 and gives "App".
  switch (netfn & 0x3E) {
    case 0x00:
      return "Chassis";
    case 0x02:
      return "Bridge";
    case 0x04:
      return "Sensor/Event";
    case 0x06:
      return "App";
    case 0x08:
      return "Firmware";
    case 0x0A:
      return "Storage";
    case 0x0C:
      return "Transport";
    case 0x2C:
      return "Group Extension";
    case 0x2E:
      return "OEM/Group";
    default:
      // The masked value cannot exceed 0x3E, so the OEM range needs no upper bound. 0x31 becomes
      // 0x30 and gives "OEM", while 0x2A gives an empty name.
      return (netfn & 0x3E) >= 0x30 ? "OEM" : "";
  }
}

std::string IpmiCommandName(uint8_t netfn, uint8_t command) {
  // A netfn can have a name and still no rows here, as 0x2C does, so its commands come back empty.
  for (const auto &c : kCommands)
    if (c.netfn == (netfn & 0x3E) && c.command == command) return c.name;
  return "";
}

}  // namespace sim
