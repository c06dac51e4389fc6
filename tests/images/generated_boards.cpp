/*
 * Turns a seed and a number into the text of one random board configuration, the same text for the
 * same pair. A single Dice is passed by reference through helpers that append their tables to one
 * growing string, so each roll depends on how many were made before it. Adding, removing or
 * reordering a roll therefore changes everything generated after it. Most settings lean towards a
 * working board, with smaller chances of absent devices, damaged data and failing services. A key
 * belongs to the table header written last, so keys must be appended before the next header.
 */
#include "images/generated_boards.h"

#include <fmt/format.h>

#include <random>
#include <string>
#include <vector>

namespace images_test {

namespace {

// std::mt19937 is the same sequence everywhere, and only its raw output is used. Every roll is a
// statement of its own: the order in which function arguments are evaluated is the compiler's.
class Dice {
 public:
  // The multiplication wraps modulo 2^32 and keeps simple pairs apart: seed 1 with number 2 starts
  // from 2654435763, seed 2 with number 1 from 1013904227, where a plain sum would give 3 for
  // both.
  Dice(uint32_t seed, unsigned number) : rng_(seed * 2654435761u + number) {}
  // Gives 0 to n - 1; n must not be zero, as the remainder would be undefined.
  uint32_t Below(uint32_t n) { return rng_() % n; }
  // Takes one roll whatever the percentage, even 0 or 100.
  bool Chance(unsigned percent) { return Below(100) < percent; }
  uint8_t Byte() { return static_cast<uint8_t>(rng_()); }
  // The list must not be empty. Repeating an entry raises its odds: "4" listed twice among five
  // comes up two times in five.
  std::string Pick(const std::vector<std::string> &choices) {
    return choices[Below(static_cast<uint32_t>(choices.size()))];
  }
  std::string Bool(unsigned percent) { return Chance(percent) ? "true" : "false"; }
  // A count of 0 gives an empty string and takes no roll.
  std::string Bytes(unsigned count, const char *separator, const char *prefix) {
    std::string out;
    for (unsigned i = 0; i < count; ++i)
      out += fmt::format("{}{}{:02X}", i ? separator : "", prefix, Byte());
    return out;
  }

 private:
  std::mt19937 rng_;
};

struct Port {
  unsigned token_number;
  uint32_t token;       // root-port token value that points at the root port
  unsigned root_bus;    // bus of the root port
  unsigned device_bus;  // bus behind it
  unsigned function;    // the LAN port's function on its controller (token 3 = 4)
};

// The four LAN ports of the default board, in four root complexes of 64 buses each.
const Port kPorts[] = {{1, 0x0108, 0x01, 0x02, 0},
                       {449, 0x2208, 0x42, 0x43, 1},
                       {450, 0x4308, 0x83, 0x84, 2},
                       {451, 0x6408, 0xC4, 0xC5, 3}};

// The ID holds the PCI vendor in its low half and the device in its high half: 0x1572'8086 is
// device 0x1572 of vendor 0x8086.
struct NicKind {
  const char *name;
  uint32_t id;
};
const NicKind kNics[] = {{"intel-port", 0x1572'8086},    {"receive-address", 0x1521'8086},
                         {"broadcom-165f", 0x165F'14E4}, {"broadcom-16d8", 0x16D8'14E4},
                         {"broadcom", 0x1657'14E4},      {"vpd", 0x1015'15B3}};

// Each function gets its own 1 MiB step for BAR0, so bar 3 becomes 0xF030'0000. With four ports of
// at most four functions the last is 0xF0F0'0000.
void Nic(Dice &d, std::string &out, const Port &port, unsigned function, const NicKind &kind,
         const std::string &mac, unsigned bar) {
  // One time in ten the ID no longer matches the kind, while the nic key below still names it.
  uint32_t id = d.Chance(90) ? kind.id : 0x1234'8086;
  // In PCI class codes 0x020000 is an Ethernet controller and 0x028000 another kind of network
  // controller.
  uint32_t class_code = d.Chance(90) ? 0x020000 : 0x028000;
  uint32_t subsystem = d.Chance(50) ? 0x0000'091F : d.Byte();
  out += fmt::format(
      "\n[[pcie.functions]]\nbus = 0x{:02X}\ndevice = 0\nfunction = {}\nkind = \"endpoint\"\nid = "
      "0x{:08X}\n"
      "class_code = 0x{:06X}\nsubsystem = 0x{:08X}\nbar0 = 0x{:08X}\nnic = \"{}\"\nmac = \"{}\"\n",
      port.device_bus, function, id, class_code, subsystem, 0xF000'0000u + (bar << 20), kind.name,
      mac);
  // The VPD keys extend the function table just opened, so they have to follow it directly.
  if (std::string(kind.name) != "vpd") return;
  out += fmt::format("vpd_polls = {}\n", 1 + d.Below(6));
  if (d.Chance(5)) out += "vpd_never_completes = true\n";
  if (d.Chance(30)) {
    // Keywords of other boards: fewer ports, other keywords, a value that is no MAC.
    out += "vpd_keywords = { ";
    std::vector<std::string> keywords = {"V1", "V2", "V3", "V4", "V5", "PN", "SN"};
    unsigned n = 1 + d.Below(4);
    for (unsigned k = 0; k < n; ++k) {
      // A partial shuffle: slot k swaps with itself or a later slot, so the first n keywords are
      // distinct and no key is written twice.
      std::swap(keywords[k], keywords[k + d.Below(static_cast<uint32_t>(keywords.size() - k))]);
      std::string value = d.Chance(80) ? d.Bytes(6, "", "") : "not a mac";
      out += fmt::format("{}{} = \"{}\"", k ? ", " : "", keywords[k], value);
    }
    out += " }\n";
  }
}

void Pcie(Dice &d, std::string &out) {
  out += "\n[pcie]\nroot_complexes = [\n";
  // Complex 0 is always there; the others are each dropped one time in twenty. Complex 2 covers
  // buses 0x80 to 0xBF, and a root port on bus 0x83 is still written when that complex is missing.
  for (unsigned rc = 0; rc < 4; ++rc)
    if (rc == 0 || d.Chance(95))
      out += fmt::format("  {{ index = {}, first_bus = 0x{:02X}, last_bus = 0x{:02X} }},\n", rc,
                         rc * 0x40, rc * 0x40 + 0x3F);
  out += "]\n";
  // Counts across all ports, so no two functions share a BAR address.
  unsigned bar = 0;
  for (const Port &port : kPorts) {
    if (d.Chance(10)) continue;  // no root port at all
    out += fmt::format(
        "\n[[pcie.functions]]\nbus = 0x{:02X}\ndevice = 1\nfunction = 0\nkind = \"bridge\"\nid = "
        "0x1483_1022\n"
        "secondary = 0x{:02X}\nsubordinate = 0x{:02X}\n",
        port.root_bus, port.device_bus, port.device_bus);
    if (d.Chance(12)) continue;  // a controller that did not train
    const NicKind &kind = kNics[d.Below(6)];
    unsigned extra = d.Below(4);
    // The LAN port's own function must exist, so it sets the minimum: for function 1, an extra of
    // 0 gives two functions and an extra of 3 gives four.
    unsigned functions = 1 + (port.function > extra ? port.function : extra);
    // Clearing the lowest bit of the first byte keeps the address unicast. All functions of the
    // controller share it.
    std::string mac = fmt::format("{:02x}:{}", d.Byte() & 0xFE, d.Bytes(5, ":", ""));
    for (unsigned f = 0; f < functions; ++f) Nic(d, out, port, f, kind, mac, bar++);
  }
}

void Hobs(Dice &d, std::string &out) {
  // Without a handoff HOB nothing tells where the list ends but its end marker; such a list keeps
  // its end marker and no length that leads past it.
  bool handoff = d.Chance(90);
  // With no handoff HOB the marker is forced and no roll is taken.
  bool end_marker = !handoff || d.Chance(90);
  out += fmt::format("\n[hob]\nhandoff = {}\nend_marker = {}\n", handoff, end_marker);
  unsigned n = d.Below(5);
  for (unsigned i = 0; i < n; ++i) {
    bool hdt = d.Chance(30);
    unsigned id = hdt ? 0xA014 : 0x5A00 + d.Below(16);
    unsigned kind = d.Chance(50) ? 8 : d.Below(3);
    // State 1 also comes out of the second roll a quarter of the time, so it has 85 percent in
    // all.
    unsigned state = d.Chance(80) ? 1 : d.Below(4);
    out +=
        fmt::format("\n[[hob.heap_buffer]]\nid = 0x{:X}\nkind = {}\nstate = {}\n", id, kind, state);
    if (hdt)
      out +=
          "size = 0x301\nu32 = { 0x00 = 0xDB10_99CC }\nu16 = { 0x06 = 256, 0x08 = 0 }\nu8 = { 0x0A "
          "= 1, 0x12 = 1 }\n";
    else
      out += fmt::format("data = \"{}\"\n", d.Bytes(d.Below(24), " ", ""));
    std::string damage =
        d.Chance(70) ? "none"
                     : d.Pick({"zero-length", "short-length", "unaligned-length", "length-past-end",
                               "data-size-past-hob", "wrong-signature", "other-guid"});
    // Replaced after the roll, so the rolls that follow are the same either way.
    if (!handoff && damage == "length-past-end") damage = "none";
    out += fmt::format("damage = \"{}\"\n", damage);
    if (d.Chance(5)) out += "beyond_end = true\n";
  }
  if (d.Chance(25)) {
    out += "\n[heap_buffer_list]\npreinstalled = true\n";
    // Zero to two buffers with IDs from 0xA010 to 0xA017; nothing stops both from having the same
    // ID.
    for (unsigned i = d.Below(3); i > 0; --i) {
      unsigned id = 0xA010 + d.Below(8);
      out += fmt::format("\n[[heap_buffer_list.buffer]]\nid = 0x{:X}\ndata = \"{}\"\n", id,
                         d.Bytes(d.Below(16), " ", ""));
    }
  }
}

void Faults(Dice &d, std::string &out) {
  // Every fault below has its own chance, so the table can also end up empty. A hidden interface,
  // at 40 percent of these 30, appears on about 12 boards in 100.
  if (!d.Chance(30)) return;
  out += "\n[faults]\n";
  if (d.Chance(50)) {
    std::string service = d.Pick({"CreateEvent", "CreateEventEx", "InstallProtocolInterface",
                                  "RegisterProtocolNotify", "LocateProtocol", "AllocatePool",
                                  "InstallPpi", "NotifyPpi", "GetVariable"});
    std::string status = d.Pick(
        {"EFI_OUT_OF_RESOURCES", "EFI_NOT_FOUND", "EFI_DEVICE_ERROR", "EFI_WARN_UNKNOWN_GLYPH"});
    out += fmt::format("services = {{ {} = \"{}\" }}\n", service, status);
  }
  const std::vector<std::string> interfaces = {
      "pcd-ppi",          "pcd-protocol",        "stall",
      "smbus2",           "ipmi-transport",      "byte-access",
      "channel-settings", "read-only-variable2", "smm-communication",
      "setup-control",    "smbios-table",        "heap-buffer-list",
      "board-hook-ppi",   "board-hook-protocol"};
  if (d.Chance(40)) out += fmt::format("hidden = [\"{}\"]\n", d.Pick(interfaces));
  if (d.Chance(30)) out += fmt::format("refuse_install = [\"{}\"]\n", d.Pick(interfaces));
  if (d.Chance(20)) out += fmt::format("fail_pool_call = {}\n", 1 + d.Below(6));
}

}  // namespace

// Seed and number go into the board's name, which is enough to generate the same board again.
std::string GeneratedBoard(uint32_t seed, unsigned number) {
  Dice d(seed, number);
  std::string out = fmt::format(
      "[board]\nname = \"generated board {} of seed {}\"\nmax_boots = 4\n", number, seed);

  out += "\n[tokens]\n";
  for (const Port &port : kPorts) {
    bool points_at_port = d.Chance(85);
    uint32_t other = (d.Below(8) << 24) | (d.Below(0x40) << 8);
    other |= d.Byte();
    // The other value is rolled even when it goes unused, so each port takes the same number of
    // rolls.
    out += fmt::format("{} = 0x{:X}\n", port.token_number, points_at_port ? port.token : other);
  }
  std::string functions = d.Pick({"0", "2", "4", "4", "5"});
  out += fmt::format("3 = {}\n445 = {}\n", functions, d.Below(3));
  if (d.Chance(20)) out += fmt::format("4 = {}\n", d.Below(16));

  std::string setup = d.Bool(90);
  // The sizes 4063 and 4062 straddle the byte set below: offset 4062 is the last byte of the first
  // and just outside the second.
  std::string size = d.Pick({"4092", "4092", "4063", "4062", "100"});
  out += fmt::format("\n[setup]\npresent = {}\nsize = {}\nbyte_4062 = {}\n", setup, size,
                     d.Byte() & 1);
  unsigned pstate = d.Below(2);
  unsigned fid = 16 + d.Below(100);
  out += fmt::format("\n[cpu]\npstate = {}\nfid = {}\ndid = {}\n", pstate, fid, d.Below(16));
  uint32_t mmio_config = d.Chance(90) ? 0xE000'0021 : 0xE000'0020;
  uint32_t did = d.Below(16);
  // The low part is at most 115 and stays below bit 8: a did of 8 with a low part of 100 gives
  // 0x864.
  uint32_t pstate1 = (did << 8) | (16 + d.Below(100));
  out +=
      fmt::format("\n[cpu.msrs]\n0xC0010058 = 0x{:X}\n0xC0010065 = 0x{:X}\n", mmio_config, pstate1);

  // Mostly the platform's usual order, in which the readout finds every PPI it needs.
  std::vector<std::string> ppis = {"smbus2",           "stall",
                                   "ipmi-transport",   "byte-access",
                                   "channel-settings", "channel-programming"};
  // When shuffled, entries after the first may also be left out. Unshuffled lists stay complete
  // and take no further rolls.
  bool shuffled = d.Chance(35);
  if (shuffled)
    for (size_t i = ppis.size(); i > 1; --i)
      std::swap(ppis[i - 1], ppis[d.Below(static_cast<uint32_t>(i))]);
  out += "\n[pei]\nppi_order = [";
  for (size_t i = 0; i < ppis.size(); ++i)
    if (i == 0 || !shuffled || d.Chance(85)) out += fmt::format("\"{}\", ", ppis[i]);
  out += "]\n";
  std::string before = d.Bool(15);
  out += fmt::format("\n[connect_notify]\nbefore_driver = {}\nafter_driver = {}\n", before,
                     d.Below(3));

  Pcie(d, out);

  unsigned ready_after = d.Chance(60) ? 0 : d.Below(14);
  std::string never = d.Bool(5);
  std::string answer = d.Chance(50) ? "error" : "empty";
  std::string size_counts = d.Chance(70) ? "data" : "completion-code";
  out += fmt::format(
      "\n[bmc]\nready_after = {}\nnever_ready = {}\nnot_ready_answer = \"{}\"\nresponse_size = "
      "\"{}\"\n",
      ready_after, never, answer, size_counts);
  if (d.Chance(15)) {
    unsigned first = 1 + d.Below(12);
    out += fmt::format("fail_requests = [{}, {}]\n", first, 1 + d.Below(12));
  }
  // Input A often asks for the NIC presence check (token 4 = 12 or 14), B for the M.2 slot.
  std::string input_a;
  for (unsigned i = 1 + d.Below(3); i > 0; --i) {
    unsigned a = d.Byte();
    // Only the low four bits are forced: 0xA9 becomes 0xA3 or 0xA7.
    if (d.Chance(40)) a = (a & 0xF0) | (d.Chance(50) ? 0x03 : 0x07);
    input_a += fmt::format("{}0x{:02X}", input_a.empty() ? "" : ", ", a);
  }
  unsigned b = d.Byte();
  // Bits 3 to 5 are cleared, then 3 and 4 set, so 0xFF becomes 0xDF.
  if (d.Chance(40)) b = (b & 0xC7) | 0x18;
  std::string input_b = fmt::format("0x{:02X}", b);
  if (d.Chance(30)) input_b += fmt::format(", 0x{:02X}", d.Byte());
  out += fmt::format("\n[i2c]\ninput_a = [{}]\ninput_b = [{}]\n", input_a, input_b);
  if (d.Chance(10)) out += fmt::format("fail_read = [{}]\n", d.Pick({"0x39", "0x3A", "0x71"}));
  if (d.Chance(5)) out += fmt::format("fail_write = [{}]\n", d.Pick({"0x71", "0x39"}));

  if (d.Chance(30)) out += fmt::format("\n[cmos]\nbytes = {{ \"0x58\" = {} }}\n", d.Below(5));
  std::string setup_control = d.Bool(90);
  out += fmt::format("\n[services]\nsetup_control = {}\nsmbios = {}\n", setup_control, d.Bool(90));
  Hobs(d, out);
  out += fmt::format("\n[halt]\nprobe = \"{}\"\n", d.Chance(75) ? "continue" : "halt");
  std::string uart = d.Bool(90);
  std::string line = d.Pick({"ready", "ready", "after_reads", "never"});
  out += fmt::format("\n[uart]\npresent = {}\nline_status = \"{}\"\nready_after_reads = {}\n", uart,
                     line, d.Below(50));
  out += fmt::format("\n[redirect]\npresent = {}\n", d.Bool(90));
  std::string attached = d.Bool(80);
  unsigned dr2 = d.Chance(50) ? 0x99CC : 0;
  out += fmt::format("\n[hdt]\nattached = {}\ndr2 = 0x{:X}\ndr3 = 0x{:X}\n", attached, dr2,
                     d.Chance(20) ? 0x1000 : 0);
  // Declarators are initialized from left to right, so these four rolls have a fixed order.
  std::string table = d.Bool(85), signature = d.Bool(85), boundary = d.Bool(85),
              buffer = d.Bool(90);
  out += fmt::format(
      "\n[s3]\ntable = {}\nsignature_valid = {}\nboundary_valid = {}\ncomm_buffer = "
      "{}\nsmm_communication = {}\n",
      table, signature, boundary, buffer, d.Bool(90));
  // Faults rolls last, so changing its rolls leaves the rest of the board as it was.
  Faults(d, out);
  return out;
}

}  // namespace images_test
