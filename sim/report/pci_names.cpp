/*
 * Turns PCI class codes, vendor ids, capability ids and VPD keywords into the names shown in
 * reports. The numeric lookups share one table row type and one linear search, Find, over constant
 * tables, so calls need no setup and no order. They differ in what an unknown value gives: a class
 * falls back to its base class and then to its number, a VPD keyword to a general word, while
 * vendors and capabilities give an empty string that lets the caller print the number in its own
 * way.
 */
#include "sim/report/pci_names.h"

#include <fmt/format.h>

namespace sim {

namespace {

// Sixteen bits hold the widest key in use, a base class and subclass together. Find hands out the
// name pointer without copying, so names must be string literals or live as long.
struct NamedCode {
  uint16_t number;
  const char *name;
};

// Consulted only when the subclass table has no match, so these names stand for a whole base
// class.
const NamedCode kBaseClasses[] = {
    {0x00, "Unclassified device"},
    {0x01, "Mass storage controller"},
    {0x02, "Network controller"},
    {0x03, "Display controller"},
    {0x04, "Multimedia controller"},
    {0x05, "Memory controller"},
    {0x06, "Bridge"},
    {0x07, "Communication controller"},
    {0x08, "Generic system peripheral"},
    {0x09, "Input device controller"},
    {0x0A, "Docking station"},
    {0x0B, "Processor"},
    {0x0C, "Serial bus controller"},
    {0x0D, "Wireless controller"},
    {0x0E, "Intelligent controller"},
    {0x0F, "Satellite communications controller"},
    {0x10, "Encryption controller"},
    {0x11, "Signal processing controller"},
    {0x12, "Processing accelerators"},
    {0x13, "Non-Essential Instrumentation"},
    {0x40, "Coprocessor"},
    {0xFF, "Unassigned class"},
};

// Base class and subclass.
const NamedCode kSubclasses[] = {
    {0x0000, "Non-VGA unclassified device"},
    {0x0001, "VGA compatible unclassified device"},
    {0x0100, "SCSI storage controller"},
    {0x0101, "IDE interface"},
    {0x0102, "Floppy disk controller"},
    {0x0103, "IPI bus controller"},
    {0x0104, "RAID bus controller"},
    {0x0105, "ATA controller"},
    {0x0106, "SATA controller"},
    {0x0107, "Serial Attached SCSI controller"},
    {0x0108, "Non-Volatile memory controller"},
    {0x0180, "Mass storage controller"},
    {0x0200, "Ethernet controller"},
    {0x0201, "Token ring network controller"},
    {0x0202, "FDDI network controller"},
    {0x0203, "ATM network controller"},
    {0x0204, "ISDN controller"},
    {0x0205, "WorldFip controller"},
    {0x0206, "PICMG controller"},
    {0x0207, "Infiniband controller"},
    {0x0208, "Fabric controller"},
    {0x0280, "Network controller"},
    {0x0300, "VGA compatible controller"},
    {0x0301, "XGA compatible controller"},
    {0x0302, "3D controller"},
    {0x0380, "Display controller"},
    {0x0400, "Multimedia video controller"},
    {0x0401, "Multimedia audio controller"},
    {0x0402, "Computer telephony device"},
    {0x0403, "Audio device"},
    {0x0480, "Multimedia controller"},
    {0x0500, "RAM memory"},
    {0x0501, "FLASH memory"},
    {0x0502, "CXL"},
    {0x0580, "Memory controller"},
    {0x0600, "Host bridge"},
    {0x0601, "ISA bridge"},
    {0x0602, "EISA bridge"},
    {0x0603, "MicroChannel bridge"},
    {0x0604, "PCI bridge"},
    {0x0605, "PCMCIA bridge"},
    {0x0606, "NuBus bridge"},
    {0x0607, "CardBus bridge"},
    {0x0608, "RACEway bridge"},
    {0x0609, "Semi-transparent PCI-to-PCI bridge"},
    {0x060A, "InfiniBand to PCI host bridge"},
    {0x0680, "Bridge"},
    {0x0700, "Serial controller"},
    {0x0701, "Parallel controller"},
    {0x0702, "Multiport serial controller"},
    {0x0703, "Modem"},
    {0x0704, "GPIB controller"},
    {0x0705, "Smard Card controller"},
    {0x0780, "Communication controller"},
    {0x0800, "PIC"},
    {0x0801, "DMA controller"},
    {0x0802, "Timer"},
    {0x0803, "RTC"},
    {0x0804, "PCI Hot-plug controller"},
    {0x0805, "SD Host controller"},
    {0x0806, "IOMMU"},
    {0x0880, "System peripheral"},
    {0x0C00, "FireWire (IEEE 1394)"},
    {0x0C01, "ACCESS Bus"},
    {0x0C02, "SSA"},
    {0x0C03, "USB controller"},
    {0x0C04, "Fibre Channel"},
    {0x0C05, "SMBus"},
    {0x0C06, "InfiniBand"},
    {0x0C07, "IPMI Interface"},
    {0x0C08, "SERCOS interface"},
    {0x0C09, "CANBUS"},
    {0x0C80, "Serial bus controller"},
    {0x1200, "Processing accelerators"},
};

// The vendors of the chips the board files describe.
const NamedCode kVendors[] = {
    {0x1022, "Advanced Micro Devices, Inc. [AMD]"},
    {0x144D, "Samsung Electronics Co Ltd"},
    {0x14E4, "Broadcom Inc. and subsidiaries"},
    {0x15B3, "Mellanox Technologies"},
    {0x8086, "Intel Corporation"},
};

// An id not listed here reaches the report as a number: FunctionText prints 0x15 as "#15".
const NamedCode kCapabilities[] = {
    {0x01, "Power Management"},
    {0x02, "AGP"},
    {0x03, "Vital Product Data"},
    {0x04, "Slot ID"},
    {0x05, "MSI"},
    {0x06, "CompactPCI hot-swap"},
    {0x07, "PCI-X"},
    {0x08, "HyperTransport"},
    {0x09, "Vendor Specific Information"},
    {0x0A, "Debug port"},
    {0x0B, "CompactPCI central resource control"},
    {0x0C, "Hot-plug capable"},
    {0x0D, "Subsystem"},
    {0x0E, "AGP3"},
    {0x0F, "Secure device"},
    {0x10, "Express"},
    {0x11, "MSI-X"},
    {0x12, "SATA HBA"},
    {0x13, "PCI Advanced Features"},
    {0x14, "PCI Enhanced Allocation"},
};

// Kept apart from the table above because the two numberings overlap: 3 is Vital Product Data
// there and Device Serial Number here. An id in one of the gaps, such as 0x0023, is printed as
// "Extended Capability ID 0x23".
const NamedCode kExtendedCapabilities[] = {
    {0x0001, "Advanced Error Reporting"},
    {0x0002, "Virtual Channel"},
    {0x0003, "Device Serial Number"},
    {0x0004, "Power Budgeting"},
    {0x0005, "Root Complex Link"},
    {0x000B, "Vendor Specific Information"},
    {0x000D, "Access Control Services"},
    {0x000E, "Alternative Routing-ID Interpretation (ARI)"},
    {0x000F, "Address Translation Service (ATS)"},
    {0x0010, "Single Root I/O Virtualization (SR-IOV)"},
    {0x0015, "Resizable BAR"},
    {0x0017, "Transaction Processing Hints"},
    {0x0018, "Latency Tolerance Reporting"},
    {0x0019, "Secondary PCI Express"},
    {0x001E, "L1 PM Substates"},
    {0x0025, "Data Link Feature"},
    {0x0026, "Physical Layer 16.0 GT/s"},
};

// The array is taken by reference so that its length is deduced, and a table can grow without a
// count to update. The first match wins, so a number entered twice would hide its second name.
// Gives nullptr when nothing matches, which callers must test before making a string of it.
template <size_t N>
const char *Find(const NamedCode (&table)[N], uint16_t number) {
  for (const auto &n : table)
    if (n.number == number) return n.name;
  return nullptr;
}

}  // namespace

// Takes the 24-bit class code: base class in bits 23..16, subclass in 15..8, programming interface
// in 7..0, which is ignored. 0x020000 looks up 0x0200 and gives "Ethernet controller".
std::string PciClassName(uint32_t class_code) {
  uint16_t base = static_cast<uint16_t>(class_code >> 16 & 0xFF);
  if (const char *name = Find(kSubclasses, static_cast<uint16_t>(class_code >> 8 & 0xFFFF)))
    return name;
  // The fallback loses the subclass: 0x0C0A00 has no entry for 0x0C0A and becomes "Serial bus
  // controller". With an unknown base class as well, 0x200000 gives "Class 2000".
  if (const char *name = Find(kBaseClasses, base)) return name;
  return fmt::format("Class {:04x}", class_code >> 8 & 0xFFFF);
}

// An unknown vendor gives an empty string, which Named in the detail report tests to leave out the
// space before "Device". Constructing a std::string from the null pointer itself would be
// undefined.
std::string PciVendorName(uint16_t vendor) {
  const char *name = Find(kVendors, vendor);
  return name ? name : "";
}

// For the list that starts from offset 0x34, whose ids are one byte; empty when unknown.
std::string PciCapabilityName(uint8_t id) {
  const char *name = Find(kCapabilities, id);
  return name ? name : "";
}

// For the list that starts at offset 0x100, whose ids are 16 bits; empty when unknown.
std::string PciExtendedCapabilityName(uint16_t id) {
  const char *name = Find(kExtendedCapabilities, id);
  return name ? name : "";
}

// Expects the keyword as VpdText returns it, so unprintable bytes arrive as longer escaped text
// and end up as "Unknown". Case counts: "pn" is not "PN".
std::string VpdKeywordName(const std::string &keyword) {
  static const std::pair<const char *, const char *> kKeywords[] = {
      {"PN", "Part number"},     {"EC", "Engineering changes"}, {"FG", "Fabric geography"},
      {"LC", "Location"},        {"MN", "Manufacture ID"},      {"PG", "PCI geography"},
      {"SN", "Serial number"},   {"YA", "Asset tag"},           {"RV", "Reserved"},
      {"RW", "Read-write area"}, {"CP", "Extended capability"},
  };
  // Exact names go before the first-letter rules below; otherwise "YA" would be reported as
  // "System specific" instead of "Asset tag".
  for (const auto &[name, meaning] : kKeywords)
    if (keyword == name) return meaning;
  // Covers the families V0, V1 and so on, and likewise Y0 and its kin on the next line. The second
  // character is not checked, so "VX" counts as vendor specific too.
  if (keyword.size() == 2 && keyword[0] == 'V') return "Vendor specific";
  if (keyword.size() == 2 && keyword[0] == 'Y') return "System specific";
  return "Unknown";
}

}  // namespace sim
