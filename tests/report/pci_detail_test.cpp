// The lspci -vv-like detail of a PCIe function: base address registers, capability lists, VPD
// fields, class names, and the text boardsim --verbose prints.
#include "sim/report/pci_detail.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "pcie/pcie_test_support.h"
#include "sim/boot/boot.h"
#include "sim/devices/nic_vpd.h"
#include "sim/report/pci_express.h"
#include "sim/report/pci_names.h"
#include "sim/report/report_text.h"

namespace {

using nlohmann::json;

// Each call loads the description into a fresh function, so no register state passes from one test
// to another. The tests see the registers as Load lays them out, including the raw bytes they
// place through d.bytes.
json Detail(const sim::PcieFunctionDescription &d) {
  sim::PcieFunction f;
  f.Load(d);
  return sim::PcieFunctionDetail(f);
}

TEST(PciDetailTest, BarsAreDecodedAndEmptyOnesLeftOut) {
  // The raw bytes are little-endian: 08 00 00 E0 at 0x18 reads 0xE0000008, where bit 3 marks
  // prefetchable memory, and 01 E0 00 00 at 0x20 reads 0x0000E001, where bit 0 marks I/O space.
  auto d = test::Endpoint(0x02, 0, 0);
  d.bar0 = 0x3F0000000;
  // A 64-bit BAR takes two registers: 0x10 holds the low half with type bits, 0xF0000004, and 0x14
  // holds the high half, 3. BAR 1 therefore gets no entry of its own, and the indexes run 0, 2, 4.
  d.bar0_64 = true;
  // BAR 2 prefetchable 32-bit memory, BAR 4 I/O ports, BAR 5 zero.
  d.bytes = {{0x18, {0x08, 0x00, 0x00, 0xE0}}, {0x20, {0x01, 0xE0, 0x00, 0x00}}};
  json bars = Detail(d)["bars"];
  // The checks below index up to bars[2], so a wrong count has to end the test here.
  ASSERT_EQ(bars.size(), 3u) << bars.dump();
  // "value" is the low register alone, while "address" joins both halves without the type bits.
  EXPECT_EQ(bars[0], (json{{"index", 0},
                           {"register", "0x10"},
                           {"value", "0xF0000004"},
                           {"space", "memory"},
                           {"address", "0x3F0000000"},
                           {"bits", 64},
                           {"prefetchable", false}}));
  EXPECT_EQ(bars[1]["index"], 2);
  EXPECT_EQ(bars[1]["address"], "0xE0000000");
  EXPECT_EQ(bars[1]["prefetchable"], true);
  // Comparing the whole object also proves that an I/O entry has no "bits" or "prefetchable" key.
  EXPECT_EQ(bars[2], (json{{"index", 4},
                           {"register", "0x20"},
                           {"value", "0x0000E001"},
                           {"space", "io"},
                           {"address", "0xE000"}}));
}

TEST(PciDetailTest, BridgeHasTwoBarsAndItsPrimaryBus) {
  auto d = test::Bridge(0x01, 1, 0x02, 0x03);
  // Offset 0x18 of a bridge is its bus numbers, not a BAR.
  json detail = Detail(d);
  // The primary bus of 1 makes the register at 0x18 nonzero, so a decoder that read six BARs from
  // a bridge would report one here.
  EXPECT_TRUE(detail["bars"].empty());
  EXPECT_EQ(detail["primary"], 1);
}

// One list to walk and what the walk must report. A capability is given as its offset, its ID and
// the next pointer, so {0x40, 0x01, 0x50} sits at 0x40 and leads to 0x50.
struct CapabilityRow {
  const char *name;
  std::vector<sim::PcieCapabilityDescription> capabilities;
  // The capabilities reported, in the order of the walk; those met before a problem are kept.
  std::vector<std::string> offsets;
  const char *problem;  // empty: none
};

// The two low bits of a pointer are masked off: 0x53 leads to 0x50. In "loop" the walk goes 0x40,
// 0x50 and stops when the next pointer names 0x40 again. In "into_the_header" 0x08 lies below
// 0x40, where the standard header ends.
const CapabilityRow kCapabilityRows[] = {
    {"chain",
     {{0x40, 0x01, 0x50}, {0x50, 0x10, 0x70}, {0x70, 0x11, 0}},
     {"0x40", "0x50", "0x70"},
     ""},
    {"low_bits_ignored", {{0x40, 0x05, 0x53}, {0x50, 0x03, 0}}, {"0x40", "0x50"}, ""},
    {"loop", {{0x40, 0x01, 0x50}, {0x50, 0x10, 0x40}}, {"0x40", "0x50"}, "loops back to 0x40"},
    {"into_the_header", {{0x40, 0x01, 0x08}}, {"0x40"}, "pointer 0x08 into the header"},
};

class CapabilityListTest : public ::testing::TestWithParam<CapabilityRow> {};

TEST_P(CapabilityListTest, WalkStopsAtTheEndOrAProblem) {
  auto d = test::Endpoint(0x02, 0, 0);
  d.capabilities = GetParam().capabilities;
  json detail = Detail(d);
  std::vector<std::string> offsets;
  for (const auto &c : detail["capabilities"]) offsets.push_back(c["offset"]);
  EXPECT_EQ(offsets, GetParam().offsets);
  // The default turns an absent key into "", so rows without a problem need no key in the detail.
  EXPECT_EQ(detail.value("capability_list_problem", ""), GetParam().problem);
}

// The row name becomes part of the test name, so it must be unique and use only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(Lists, CapabilityListTest, ::testing::ValuesIn(kCapabilityRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(PciDetailTest, NoCapabilitiesWithoutTheStatusBit) {
  auto d = test::Endpoint(0x02, 0, 0);
  // The capability is still described at 0x40, but with a pointer of 0 nothing leads to it and it
  // must not be listed.
  d.capabilities_pointer = 0;
  d.capabilities = {{0x40, 0x01, 0}};
  EXPECT_TRUE(Detail(d)["capabilities"].empty());
}

TEST(PciDetailTest, ExtendedCapabilitiesFromOffset0x100) {
  auto d = test::Endpoint(0x02, 0, 0);
  // AER (version 1) -> 0x150; device serial number (version 1) -> 0x100 again: a loop.
  d.bytes = {{0x100, {0x01, 0x00, 0x01, 0x15}}, {0x150, {0x03, 0x00, 0x01, 0x10}}};
  // An extended header is one little-endian 32-bit word: ID in bits 0-15, version in 16-19, next
  // offset in 20-31. The bytes 01 00 01 15 read 0x15010001: ID 0x0001, version 1, next 0x150.
  json detail = Detail(d);
  ASSERT_EQ(detail["extended_capabilities"].size(), 2u);
  EXPECT_EQ(detail["extended_capabilities"][0], (json{{"offset", "0x0100"},
                                                      {"id", "0x0001"},
                                                      {"version", 1},
                                                      {"name", "Advanced Error Reporting"}}));
  EXPECT_EQ(detail["extended_capabilities"][1]["name"], "Device Serial Number");
  EXPECT_EQ(detail["extended_capability_list_problem"], "loops back to 0x0100");
  // A function with nothing at 0x100 gives an empty list.
  EXPECT_TRUE(Detail(test::Endpoint(0x02, 0, 0))["extended_capabilities"].empty());
}

// The fields of a well-formed image, and where a damaged one stops.
TEST(VpdDecodeTest, FieldsOfAWellFormedImage) {
  std::vector<uint8_t> image =
      sim::BuildVpdImage("Dual Port 25GbE", {{"PN", "MCX4121A"}, {"V2", "0C42A1000010"}});
  // A VPD-W resource with a free area before the end tag.
  image.pop_back();
  // The old end tag had to go first, since decoding ends at it. 0x91 opens the read-write resource
  // with length 5: the keyword RW, its length byte 2, and two free bytes. 0x78 ends the image
  // again.
  image.insert(image.end(), {0x91, 0x05, 0x00, 'R', 'W', 0x02, 0x00, 0x00, 0x78});
  json vpd = sim::DecodeVpdImage(image);
  EXPECT_EQ(vpd["identifier"], "Dual Port 25GbE");
  // Two fields went in and three come out: the builder adds the RV field, which carries the
  // checksum.
  ASSERT_EQ(vpd["read_only"].size(), 3u);
  EXPECT_EQ(vpd["read_only"][0]["keyword"], "PN");
  EXPECT_EQ(vpd["read_only"][0]["name"], "Part number");
  EXPECT_EQ(vpd["read_only"][0]["value"], "MCX4121A");
  EXPECT_EQ(vpd["read_only"][1]["name"], "Vendor specific");
  EXPECT_EQ(vpd["read_only"][2]["checksum"], "good");
  EXPECT_EQ(vpd["read_write"][0]["free"], 2);
  // The checksum covers the image from its start up to the RV checksum byte, so the resource
  // appended after it leaves the result good.
  EXPECT_EQ(vpd["checksum"], "good");
  EXPECT_EQ(vpd["end"], true);
  EXPECT_TRUE(vpd["problems"].empty());
}

// A damaged image with the first problem expected, "" for none, and the checksum verdict: "good",
// "bad", or "missing" when decoding reached no RV field.
struct VpdRow {
  const char *name;
  std::vector<uint8_t> image;
  const char *problem;
  const char *checksum;
};

// The identifier takes a 3-byte header and 3 letters, so the read-only resource starts at 0x6. The
// offsets in the rows below depend on this.
std::vector<uint8_t> Good() {
  return sim::BuildVpdImage("NIC", {{"SN", "42"}});
}
std::vector<uint8_t> BadChecksum() {
  auto image = Good();
  // Byte 4 is the second letter of "NIC". The structure stays intact, so decoding finds no problem
  // and only the sum is off.
  image[4] ^= 1;  // a byte of the identifier
  return image;
}
std::vector<uint8_t> Cut(size_t size) {
  auto image = Good();
  image.resize(size);
  return image;
}

// The 0xFF fill reads as a large resource of length 0xFFFF, far past 256 bytes. Cut(9) leaves the
// read-only resource its header but no body. Losing only the last byte removes the end tag after
// the checksum was read, hence "good". In "keyword_past_its_resource" the field claims 5 bytes
// where 1 remains; in "keyword_cut_short" the resource ends before the field's length byte.
const VpdRow kVpdRows[] = {
    {"bad_checksum", BadChecksum(), "", "bad"},
    {"unprogrammed", std::vector<uint8_t>(256, 0xFF), "resource 0xFF at 0x0 runs past the image",
     "missing"},
    {"empty", {}, "no end tag", "missing"},
    {"header_cut_short", {0x82, 0x03}, "resource header at 0x0 cut short", "missing"},
    {"resource_past_the_image", Cut(9), "resource 0x90 at 0x6 runs past the image", "missing"},
    {"no_end_tag", Cut(Good().size() - 1), "no end tag", "good"},
    {"keyword_past_its_resource",
     {0x90, 0x04, 0x00, 'S', 'N', 0x05, 'x', 0x78},
     "keyword SN at 0x3 runs past its resource",
     "missing"},
    {"keyword_cut_short",
     {0x90, 0x02, 0x00, 'S', 'N', 0x78},
     "keyword at 0x3 cut short",
     "missing"},
    {"small_resource_not_the_end", {0x22, 0x00}, "unexpected resource 0x22 at 0x0", "missing"},
};

class VpdProblemTest : public ::testing::TestWithParam<VpdRow> {};

TEST_P(VpdProblemTest, DecodeStopsWithTheReason) {
  json vpd = sim::DecodeVpdImage(GetParam().image);
  // The array may be empty, so it is tested before its first entry is read.
  std::string problem = vpd["problems"].empty() ? "" : vpd["problems"][0].get<std::string>();
  EXPECT_EQ(problem, GetParam().problem);
  EXPECT_EQ(vpd["checksum"], GetParam().checksum);
}

INSTANTIATE_TEST_SUITE_P(Images, VpdProblemTest, ::testing::ValuesIn(kVpdRows),
                         [](const auto &info) { return std::string(info.param.name); });

TEST(VpdDecodeTest, UnprintableBytesAreEscaped) {
  // The backslash is escaped too, as \x5C, so an escape in the output cannot be confused with the
  // same characters in the image.
  json vpd = sim::DecodeVpdImage({0x82, 0x03, 0x00, 'A', 0x01, '\\', 0x78});
  EXPECT_EQ(vpd["identifier"], "A\\x01\\x5C");
}

struct ClassRow {
  uint32_t class_code;
  const char *name;
};

// The name comes from the upper 16 bits, class and subclass. An unknown subclass falls back to its
// class, so 0x025500 is a "Network controller"; an unknown class is shown in hex, so 0x3A0000
// gives "Class 3a00".
TEST(PciNamesTest, ClassNamesAsLspciShowsThem) {
  const ClassRow rows[] = {
      {0x020000, "Ethernet controller"},
      {0x020700, "Infiniband controller"},
      {0x010802, "Non-Volatile memory controller"},
      {0x060000, "Host bridge"},
      {0x060400, "PCI bridge"},
      {0x0C0330, "USB controller"},
      {0x0C0700, "IPMI Interface"},
      {0x025500, "Network controller"},
      {0x3A0000, "Class 3a00"},
  };
  for (const auto &r : rows) EXPECT_EQ(sim::PciClassName(r.class_code), r.name) << r.class_code;
}

// The detail section as --verbose prints it, for a two-function VPD controller with a 64-bit BAR
// and an Express capability: the VPD both functions share printed once, the Express registers
// decoded, and a third function whose vendor ID reads 0xFFFF left out of the tree and the detail
// as lspci leaves it out.
TEST(PciDetailTest, VerboseTextReadsLikeLspci) {
  sim::BoardConfig config;
  config.pcie.root_complexes = {{0, 0x00, 0x3F}};
  // The ID holds the device in its upper half and the vendor in its lower, so 0x101515B3 prints as
  // [15b3:1015].
  auto nic = test::Endpoint(0x02, 0, 0, 0x020000, 0x101515B3);
  nic.subsystem = 0x000315B3;
  nic.bar0 = 0x3F000000000;
  nic.bar0_64 = true;
  // Bit 0 enables the ROM and is not part of its address: the text shows fe000000 and [enabled].
  nic.rom = 0xFE000001;
  // The VPD capability is not in this chain. It comes from the controller kind set below, and the
  // text lists it at f8, ahead of these two.
  nic.capabilities = {{0x40, 0x01, 0x60}, {0x60, 0x10, 0}};
  nic.nic = sim::NicDescription{};
  nic.nic->kind = sim::NicDescription::Kind::kVpd;
  nic.nic->vpd = sim::BuildVpdImage("Onboard LAN", {{"V2", "0C42A1000010"}});
  // A v2 endpoint: MaxPayload 2048 (256 set), MaxReadReq 512; an 8 GT/s x8 link, trained so.
  nic.bytes = {{0x62,
                {0x02, 0x00, 0xE4, 0x8C, 0x00, 0x10, 0x30, 0x29, 0x00, 0x00, 0x83, 0x5C, 0x42, 0x00,
                 0x40, 0x00, 0x83, 0x10}}};
  // Copied once the first function is complete, so both carry the same VPD image; only the
  // function number and BAR differ.
  auto second = nic;
  second.function = 1;
  second.bar0 = 0x3F000100000;
  auto empty = test::Endpoint(0x02, 0, 2, 0x020000, 0xFFFFFFFF);
  config.pcie.functions = {nic, second, empty};

  json report = sim::RunBoard(config).report;
  std::string plain = sim::RenderReport(report);
  std::string text = sim::RenderReport(report, {.verbose = true});
  EXPECT_EQ(plain.find("PCIe functions in detail"), std::string::npos);
  // The control word 0x2930 shows the decoding: bits 5-7 are 1, giving 128 << 1 = 256 bytes of
  // payload, and bits 12-14 are 2, giving 128 << 2 = 512 for read requests. The text runs on into
  // the title of 02:00.1, so an extra line anywhere in the section fails the match.
  const std::string expected =
      "    02:00.0 Ethernet controller [0200]: Mellanox Technologies Device [15b3:1015]\n"
      "      Subsystem: Mellanox Technologies Device [15b3:0003]\n"
      "      Control: I/O- Mem- BusMaster- SpecCycle- MemWINV- VGASnoop- ParErr- Stepping- SERR- "
      "FastB2B- DisINTx-\n"
      "      Status: Cap+ 66MHz- UDF- FastB2B- ParErr- DEVSEL=fast >TAbort- <TAbort- <MAbort- "
      ">SERR- <PERR- INTx-\n"
      "      Region 0: Memory at 3f000000000 (64-bit, non-prefetchable)\n"
      "      Expansion ROM at fe000000 [enabled]\n"
      "      Capabilities: [f8] Vital Product Data\n"
      "        Product Name: Onboard LAN\n"
      "        Read-only fields:\n"
      "          [V2] Vendor specific: 0C42A1000010\n"
      "          [RV] Reserved: checksum good, 0 byte(s) reserved\n"
      "        End\n"
      "      Capabilities: [40] Power Management\n"
      "      Capabilities: [60] Express (v2) Endpoint, MSI 00\n"
      "        DevCap: MaxPayload 2048 bytes, PhantFunc 0, Latency L0s <512ns, L1 <64us\n"
      "                ExtTag+ AttnBtn- AttnInd- PwrInd- RBE+ FLReset+\n"
      "        DevCtl: CorrErr- NonFatalErr- FatalErr- UnsupReq-\n"
      "                RlxdOrd+ ExtTag+ PhantFunc- AuxPwr- NoSnoop+\n"
      "                MaxPayload 256 bytes, MaxReadReq 512 bytes\n"
      "        DevSta: CorrErr- NonFatalErr- FatalErr- UnsupReq- AuxPwr- TransPend-\n"
      "        LnkCap: Port #0, Speed 8GT/s, Width x8, ASPM L0s L1, Exit Latency L0s <2us, L1 "
      "<16us\n"
      "                ClockPM- Surprise- LLActRep- BwNot- ASPMOptComp+\n"
      "        LnkCtl: ASPM Disabled; RCB 64 bytes, Disabled- CommClk+\n"
      "        LnkSta: Speed 8GT/s, Width x8\n"
      "                Train- SlotClk+ DLActive- BWMgmt- ABWMgmt-\n"
      "    02:00.1 Ethernet controller [0200]";
  EXPECT_NE(text.find(expected), std::string::npos) << text;
  EXPECT_NE(text.find("      Capabilities: [f8] Vital Product Data\n"
                      "        the same VPD as 02:00.0\n"
                      "      Capabilities: [40] Power Management\n"),
            std::string::npos)
      << text;
  // Named once, on the line that says it is not listed.
  const std::string unlisted = "    not listed, their vendor ID reads 0xFFFF: ";
  size_t at = text.find(unlisted + "02:00.2\n");
  ASSERT_NE(at, std::string::npos) << text;
  // The first mention anywhere is the one on this line, and the search after it finds no other, so
  // the address appears exactly once.
  EXPECT_EQ(text.find("02:00.2"), at + unlisted.size()) << text;
  EXPECT_EQ(text.find("02:00.2", at + unlisted.size() + 1), std::string::npos) << text;
  // The JSON keeps every function, and the registers as they read.
  ASSERT_EQ(report["boots"][0]["pcie"]["functions"].size(), 4u);
  // Index 1 is 02:00.0, as the host bridge at 00:00.0 comes first. Its capability 2 is Express,
  // after VPD and Power Management.
  EXPECT_EQ(
      report["boots"][0]["pcie"]["functions"][1]["capabilities"][2]["express"]["link_capabilities"],
      "0x00425C83");
  // "Control:" directly follows the title, so the host bridge prints no Subsystem line.
  EXPECT_NE(text.find("    00:00.0 Host bridge [0600]: Advanced Micro Devices, Inc. [AMD] Device "
                      "[1022:1480]\n      Control:"),
            std::string::npos);
}

}  // namespace

namespace {

// The Express capability's title line: its version and port type, and whether a port has a slot;
// registers that are not hex text leave their lines out instead of failing.
TEST(PciExpressTest, TitleAndRegistersAsTheyRead) {
  // Bits 0-3 are the version, 4-7 the port type, 8 the slot and 9-13 the MSI number. 0x1E62 gives
  // version 2, type 6, no slot and MSI 0x0f.
  EXPECT_EQ(sim::ExpressTitle({{"capabilities", "0x0142"}}), " (v2) Root Port (Slot+), MSI 00");
  EXPECT_EQ(sim::ExpressTitle({{"capabilities", "0x1E62"}}),
            " (v2) Downstream Port (Slot-), MSI 0f");
  EXPECT_EQ(sim::ExpressTitle({{"capabilities", "0x00F1"}}), " (v1) Unknown type, MSI 00");
  EXPECT_EQ(sim::ExpressTitle({{"capabilities", "twelve"}}), "");
  std::string out;
  // 0x2042 holds speed 2, width 4 and the link-active bit 13. The device status is a number and
  // not text, so no DevSta line appears.
  sim::ExpressLines({{"link_status", "0x2042"}, {"device_status", 7}}, "  ", out);
  EXPECT_EQ(out,
            "  LnkSta: Speed 5GT/s, Width x4\n"
            "          Train- SlotClk- DLActive+ BWMgmt- ABWMgmt-\n");
}

}  // namespace
