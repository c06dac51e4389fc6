/*
 * Renders raw SMBIOS structures as text and converts them to and from hex. A structure is a
 * formatted area, whose length is in byte 1, followed by NUL-terminated strings that the fields
 * refer to by number. DecodeSmbiosStructure prints the header and hands type 9 to SystemSlot,
 * which turns codes into names through the small helpers. Bad codes and short input become
 * bracketed markers in the text, so decoding goes on or stops without an exception.
 */
#include "sim/report/smbios_decode.h"

#include <fmt/format.h>

#include <algorithm>

namespace sim {

namespace {

// The parameter first is the code of the first name. With the five usage names, code 3 picks index
// 2, "Available", while 0 and 6 are out of range.
const char *Pick(const std::vector<const char *> &names, uint8_t code, uint8_t first = 1) {
  if (code < first || static_cast<size_t>(code - first) >= names.size()) return "<OUT OF RANGE>";
  return names[code - first];
}

const char *SlotBusWidth(uint8_t code) {
  // Followed by the slot type, so known widths carry their separating blank.
  static const std::vector<const char *> names = {
      "",    "",    "8-bit ", "16-bit ", "32-bit ", "64-bit ", "128-bit ",
      "x1 ", "x2 ", "x4 ",    "x8 ",     "x12 ",    "x16 ",    "x32 "};
  // Codes 1 and 2 give an empty width, so the line shows the slot type alone; 0x0D gives "x16 "
  // and the line reads "x16 PCI Express".
  return Pick(names, code);
}

std::string SlotType(uint8_t code) {
  static const std::vector<const char *> names = {
      "Other",
      "Unknown",
      "ISA",
      "MCA",
      "EISA",
      "PCI",
      "PC Card (PCMCIA)",
      "VLB",
      "Proprietary",
      "Processor Card",
      "Proprietary Memory Card",
      "I/O Riser Card",
      "NuBus",
      "PCI-66",
      "AGP",
      "AGP 2x",
      "AGP 4x",
      "PCI-X",
      "AGP 8x",
      "M.2 Socket 1-DP",
      "M.2 Socket 1-SD",
      "M.2 Socket 2",
      "M.2 Socket 3",
      "MXM Type I",
      "MXM Type II",
      "MXM Type III",
      "MXM Type III-HE",
      "MXM Type IV",
      "MXM 3.0 Type A",
      "MXM 3.0 Type B",
      "PCI Express 2 SFF-8639 (U.2)",
      "PCI Express 3 SFF-8639 (U.2)",
      "PCI Express Mini 52-pin with bottom-side keep-outs",
      "PCI Express Mini 52-pin without bottom-side keep-outs",
      "PCI Express Mini 76-pin",
      "PCI Express 4 SFF-8639 (U.2)",
      "PCI Express 5 SFF-8639 (U.2)",
      "OCP NIC 3.0 Small Form Factor (SFF)",
      "OCP NIC 3.0 Large Form Factor (LFF)",
      "OCP NIC Prior to 3.0"};
  if (code >= 1 && code <= names.size()) return names[code - 1];
  // This code lies far outside the consecutive table, so it is matched by itself. Other codes
  // beyond the table are shown as numbers, such as "<0xA6>".
  if (code == 0xA5) return "PCI Express";
  return fmt::format("<0x{:02X}>", code);
}

// Types whose slot ID is a single number (dmidecode prints none for M.2 and most others).
bool SlotIdIsNumber(uint8_t type) {
  // The ranges cover MCA to PCI, PCI-66 to AGP 8x, the SFF-8639 and Mini types up to PCI Express
  // 4, and the codes from PCI Express upwards. ISA (0x03) and the M.2 sockets (0x14 to 0x17) fall
  // in the gaps.
  return (type >= 0x04 && type <= 0x06) || (type >= 0x0E && type <= 0x13) ||
         (type >= 0x1F && type <= 0x24) || (type >= 0xA5 && type <= 0xC6);
}

std::string StringNumber(const std::vector<uint8_t> &bytes, uint8_t number) {
  // String numbers count from 1; 0 means the field refers to no string.
  if (number == 0) return "Not Specified";
  // The strings start right after the formatted area. A length beyond the buffer skips the loop
  // and gives the bad-index marker.
  size_t at = bytes.size() > 1 ? bytes[1] : bytes.size();
  // With the strings "A" and "B", number 2 passes the NUL after "A" and returns "B"; number 3
  // meets the empty string and fails.
  for (uint8_t n = 1; at < bytes.size(); ++n) {
    size_t end = at;
    while (end < bytes.size() && bytes[end] != 0) ++end;
    if (end == at) break;  // the empty string that ends the set
    if (n == number) return std::string(bytes.begin() + at, bytes.begin() + end);
    at = end + 1;
  }
  return "<BAD INDEX>";
}

void Characteristics(uint8_t first, uint8_t second, bool has_second, std::string &out) {
  static const char *const first_bits[] = {nullptr,
                                           "5.0 V is provided",
                                           "3.3 V is provided",
                                           "Opening is shared",
                                           "PC Card-16 is supported",
                                           "Cardbus is supported",
                                           "Zoom Video is supported",
                                           "Modem ring resume is supported"};
  static const char *const second_bits[] = {
      "PME signal is supported", "Hot-plug devices are supported", "SMBus signal is supported",
      "PCIe slot bifurcation is supported", "Async/surprise removal is supported"};
  // Bit 0 overrides the others: once it is set, no other bit is reported.
  if (first & 0x01) {
    out += "\tCharacteristics: Unknown\n";
    return;
  }
  // The mask keeps the five bits that have names. Without it, a second byte with only higher bits
  // set would print a heading with nothing under it.
  if ((first & 0xFE) == 0 && (!has_second || (second & 0x1F) == 0)) {
    out += "\tCharacteristics: None\n";
    return;
  }
  out += "\tCharacteristics:\n";
  // Bit 0 was handled above, which is why its table entry may be null; the entry keeps the index
  // equal to the bit number.
  for (int bit = 1; bit < 8; ++bit)
    if (first & (1 << bit)) out += fmt::format("\t\t{}\n", first_bits[bit]);
  if (has_second)
    for (int bit = 0; bit < 5; ++bit)
      if (second & (1 << bit)) out += fmt::format("\t\t{}\n", second_bits[bit]);
}

std::string SystemSlot(const std::vector<uint8_t> &d) {
  std::string out = "System Slot Information\n";
  uint8_t length = d[1];
  // The fields up to offset 0x0B are read unconditionally, hence the minimum of 12 bytes. The size
  // check lets the later tests of length alone guard the reads beyond that.
  if (length < 0x0C || d.size() < length) return out + "\t<TRUNCATED>\n";
  static const std::vector<const char *> usage = {"Other", "Unknown", "Available", "In Use",
                                                  "Unavailable"};
  static const std::vector<const char *> slot_length = {
      "Other", "Unknown", "Short", "Long", "2.5\" drive form factor", "3.5\" drive form factor"};
  out += fmt::format("\tDesignation: {}\n", StringNumber(d, d[0x04]));
  out += fmt::format("\tType: {}{}\n", SlotBusWidth(d[0x06]), SlotType(d[0x05]));
  out += fmt::format("\tCurrent Usage: {}\n", Pick(usage, d[0x07]));
  out += fmt::format("\tLength: {}\n", Pick(slot_length, d[0x08]));
  if (SlotIdIsNumber(d[0x05])) out += fmt::format("\tID: {}\n", d[0x09]);
  // The second byte exists only from length 0x0D on, so its presence is passed along with a
  // harmless 0.
  Characteristics(d[0x0B], length >= 0x0D ? d[0x0C] : 0, length >= 0x0D, out);
  if (length >= 0x11) {
    // The segment is stored low byte first: 0x01 then 0x00 is segment 1.
    uint16_t segment = static_cast<uint16_t>(d[0x0D] | (d[0x0E] << 8));
    // All three fields must be all ones to mean unknown. Otherwise the last byte splits into
    // device and function: 0xFA gives 0x1f and 2, printed as "1f.2".
    if (segment == 0xFFFF && d[0x0F] == 0xFF && d[0x10] == 0xFF)
      out += "\tBus Address: Unknown\n";
    else
      out += fmt::format("\tBus Address: {:04x}:{:02x}:{:02x}.{:x}\n", segment, d[0x0F],
                         d[0x10] >> 3, d[0x10] & 7);
  }
  return out;
}

}  // namespace

std::string DecodeSmbiosStructure(uint16_t handle, const std::vector<uint8_t> &bytes) {
  // The header takes four bytes, and SystemSlot relies on this check when it reads the length.
  if (bytes.size() < 4) return "<TRUNCATED>\n";
  std::string out =
      fmt::format("Handle 0x{:04X}, DMI type {}, {} bytes\n", handle, bytes[0], bytes[1]);
  if (bytes[0] == 9) return out + SystemSlot(bytes);
  return out;
}

std::string SmbiosHex(const std::vector<uint8_t> &bytes) {
  std::string out;
  for (uint8_t b : bytes) out += fmt::format("{}{:02X}", out.empty() ? "" : " ", b);
  return out;
}

std::vector<uint8_t> SmbiosBytesFromHex(const std::string &hex) {
  std::vector<uint8_t> out;
  // Each step covers two digits and a blank. A single digit left at the end is dropped, and a pair
  // that does not start as a hex number makes stoul throw.
  for (size_t at = 0; at + 1 < hex.size(); at += 3)
    out.push_back(static_cast<uint8_t>(std::stoul(hex.substr(at, 2), nullptr, 16)));
  return out;
}

std::string SmbiosHexDump(const std::vector<uint8_t> &bytes) {
  auto lines = [](const std::vector<uint8_t> &part, std::string &out) {
    for (size_t at = 0; at < part.size(); at += 16) {
      std::vector<uint8_t> line(part.begin() + at, part.begin() + std::min(part.size(), at + 16));
      out += "\t\t" + SmbiosHex(line) + "\n";
    }
  };
  // The declared length is capped at the buffer so that the iterators stay inside it; input too
  // short to hold a length counts as formatted area.
  size_t formatted = bytes.size() > 1 ? std::min<size_t>(bytes[1], bytes.size()) : bytes.size();
  std::string out = "\tHeader and Data:\n";
  lines(std::vector<uint8_t>(bytes.begin(), bytes.begin() + formatted), out);
  if (formatted < bytes.size()) {
    out += "\tStrings:\n";
    size_t at = formatted;
    while (at < bytes.size()) {
      size_t end = at;
      while (end < bytes.size() && bytes[end] != 0) ++end;
      if (end == at) break;
      // The hex row includes the terminating NUL while the quoted text below leaves it out. The
      // cap covers a last string that has no NUL.
      std::vector<uint8_t> text(bytes.begin() + at,
                                bytes.begin() + std::min(end + 1, bytes.size()));
      lines(text, out);
      out += fmt::format("\t\t\"{}\"\n", std::string(bytes.begin() + at, bytes.begin() + end));
      at = end + 1;
    }
  }
  return out;
}

}  // namespace sim
