// The [pcie] section of board files.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/boardfile/board_file.h"

namespace {

using sim::PcieFunctionDescription;

// Parses board text and checks what the [pcie] section turns into, without booting a machine. This
// text is the valid sample: the first test compares its parsed fields one by one, including
// defaults and keys left unset. The second test feeds short faulty texts to the same parser and
// compares the start of each error message, so the line breaks in those texts are part of what is
// tested.
const char *kBoard = R"(
[pcie]
root_complexes = [
  { index = 0, first_bus = 0x00, last_bus = 0x3F },
  { index = 5, first_bus = 0x80, last_bus = 0x7F },
]

[[pcie.functions]]
bus = 0x01
device = 1
function = 0
kind = "bridge"
id = 0x1483_1022
secondary = 2
subordinate = 4
rom = 0xFFFF_0000

[[pcie.functions]]
bus = 2
device = 0
function = 3
kind = "endpoint"
id = 0x16D8_14E4
class_code = 0x020000
revision = 1
subsystem = 0x0000_091F
bar0 = 0x1_F000_0000
bar0_64 = true
capabilities = [ { offset = 0x40, id = 0x01, next = 0x50 }, { offset = 0x50, id = 0x03, next = 0 } ]
capabilities_pointer = 0x50
bytes = [ { offset = 0x140, data = "66 55 44 FE" }, { offset = 0xFFE, data = [1, 2] } ]
)";

TEST(PcieSectionTest, ReadsRootComplexesAndFunctions) {
  sim::BoardConfig c = sim::ParseBoardText(kBoard, "b.toml");
  // The size checks are ASSERTs because the lines after them index into the vectors.
  ASSERT_EQ(c.pcie.root_complexes.size(), 2u);
  EXPECT_EQ(c.pcie.root_complexes[1].index, 5u);
  EXPECT_EQ(c.pcie.root_complexes[1].first_bus, 0x80);
  // A reversed range, 0x80 to 0x7F, is accepted and kept as written. Giving it a meaning is left
  // to whoever reads the range.
  EXPECT_EQ(c.pcie.root_complexes[1].last_bus, 0x7F);
  ASSERT_EQ(c.pcie.functions.size(), 2u);
  const PcieFunctionDescription &port = c.pcie.functions[0];
  EXPECT_EQ(port.kind, PcieFunctionDescription::Kind::kBridge);
  // Bus 1 shifted by 8 plus device 1 shifted by 3 gives 0x0108.
  EXPECT_EQ(port.Address(), 0x0108);
  EXPECT_EQ(port.class_code, 0x060400u) << "bridges default to a PCI-to-PCI bridge";
  EXPECT_EQ(port.secondary, 2);
  EXPECT_EQ(port.subordinate, 4);
  EXPECT_EQ(port.rom, 0xFFFF0000u);
  // A key that is not given stays empty, which keeps it distinct from an explicit pointer of 0.
  EXPECT_FALSE(port.capabilities_pointer.has_value());
  const PcieFunctionDescription &nic = c.pcie.functions[1];
  EXPECT_EQ(nic.kind, PcieFunctionDescription::Kind::kEndpoint);
  EXPECT_EQ(nic.Address(), 0x0203);
  EXPECT_EQ(nic.id, 0x16D814E4u);
  EXPECT_EQ(nic.class_code, 0x020000u);
  EXPECT_EQ(nic.revision, 1);
  EXPECT_EQ(nic.subsystem, 0x0000091Fu);
  // Above 4 GiB, which is allowed only together with bar0_64. The error cases below cover the same
  // kind of value without it.
  EXPECT_EQ(nic.bar0, 0x1F0000000u);
  EXPECT_TRUE(nic.bar0_64);
  ASSERT_EQ(nic.capabilities.size(), 2u);
  EXPECT_EQ(nic.capabilities[1].offset, 0x50);
  EXPECT_EQ(nic.capabilities[1].id, 0x03);
  EXPECT_EQ(nic.capabilities[0].next, 0x50);
  // The explicit pointer is kept although the list starts at 0x40, so a board can point past its
  // first capability.
  EXPECT_EQ(nic.capabilities_pointer, std::optional<uint8_t>(0x50));
  ASSERT_EQ(nic.bytes.size(), 2u);
  EXPECT_EQ(nic.bytes[0].offset, 0x140);
  // Data may be a string of hex bytes, as here, or an array of integers, as in the next entry.
  EXPECT_EQ(nic.bytes[0].data, (std::vector<uint8_t>{0x66, 0x55, 0x44, 0xFE}));
  // Two bytes at 0xFFE end exactly at 0x1000, the largest extent that fits into the 4 KiB of a
  // function.
  EXPECT_EQ(nic.bytes[1].data, (std::vector<uint8_t>{1, 2}));
}

// One faulty text and the start of the message it must produce.
struct ErrorCase {
  const char *name;
  std::string text;
  const char *where;  // "file:line: key"
};

TEST(PcieSectionTest, ErrorsNameFileLineAndKey) {
  const std::string endpoint =
      "[[pcie.functions]]\nbus = 2\ndevice = 0\nfunction = 0\nkind = \"endpoint\"\nid = 1\n";
  // Also six lines long. Both bus numbers are left out, so a case can add one and have the other
  // reported.
  const std::string bridge =
      "[[pcie.functions]]\nbus = 1\ndevice = 1\nfunction = 0\nkind = \"bridge\"\nid = 1\n";
  const std::vector<ErrorCase> cases = {
      {"device above 31", "[[pcie.functions]]\nbus = 2\ndevice = 32\nfunction = 0\n",
       "f.toml:3: pcie.functions[0].device"},
      {"function above 7", "[[pcie.functions]]\nbus = 2\ndevice = 0\nfunction = 8\n",
       "f.toml:4: pcie.functions[0].function"},
      {"missing function", "[[pcie.functions]]\nbus = 2\ndevice = 0\n",
       "f.toml:1: pcie.functions[0].function"},
      {"the host bridge's address", "[[pcie.functions]]\nbus = 0\ndevice = 0\nfunction = 0\n",
       "f.toml:2: pcie.functions[0].bus"},
      {"unknown kind", "[[pcie.functions]]\nbus = 2\ndevice = 0\nfunction = 0\nkind = \"switch\"\n",
       "f.toml:5: pcie.functions[0].kind"},
      {"missing id", "[[pcie.functions]]\nbus = 2\ndevice = 0\nfunction = 0\nkind = \"endpoint\"\n",
       "f.toml:1: pcie.functions[0].id"},
      {"endpoint without class", endpoint, "f.toml:1: pcie.functions[0].class_code"},
      {"class code above 24 bits", endpoint + "class_code = 0x1000000\n",
       "f.toml:7: pcie.functions[0].class_code"},
      {"secondary on an endpoint", endpoint + "class_code = 2\nsecondary = 3\n",
       "f.toml:8: pcie.functions[0].secondary"},
      {"subsystem on a bridge", bridge + "subsystem = 3\n",
       "f.toml:7: pcie.functions[0].subsystem"},
      {"bridge without subordinate", bridge + "secondary = 2\n",
       "f.toml:1: pcie.functions[0].subordinate"},
      {"unknown key", endpoint + "class_code = 2\nbar1 = 0\n", "f.toml:8: pcie.functions[0].bar1"},
      {"bar0 not aligned", endpoint + "class_code = 2\nbar0 = 0xF0000008\n",
       "f.toml:8: pcie.functions[0].bar0"},
      {"bar0 above 4 GiB without bar0_64", endpoint + "class_code = 2\nbar0 = 0x1_0000_0000\n",
       "f.toml:8: pcie.functions[0].bar0"},
      {"capability below 0x40",
       endpoint + "class_code = 2\ncapabilities = [{ offset = 0x3C, id = 1, next = 0 }]\n",
       "f.toml:8: pcie.functions[0].capabilities[0].offset"},
      {"capability off a dword boundary",
       endpoint + "class_code = 2\ncapabilities = [{ offset = 0x42, id = 1, next = 0 }]\n",
       "f.toml:8: pcie.functions[0].capabilities[0].offset"},
      {"capability without next",
       endpoint + "class_code = 2\ncapabilities = [{ offset = 0x40, id = 1 }]\n",
       "f.toml:8: pcie.functions[0].capabilities[0].next"},
      {"unknown capability key",
       endpoint +
           "class_code = 2\ncapabilities = [{ offset = 0x40, id = 1, next = 0, size = 8 }]\n",
       "f.toml:8: pcie.functions[0].capabilities[0].size"},
      {"bytes past 4 KiB",
       endpoint + "class_code = 2\nbytes = [{ offset = 0xFFF, data = \"01 02\" }]\n",
       "f.toml:8: pcie.functions[0].bytes[0].data"},
      {"bytes not hex", endpoint + "class_code = 2\nbytes = [{ offset = 0x100, data = \"0g\" }]\n",
       "f.toml:8: pcie.functions[0].bytes[0].data"},
      {"a function twice", endpoint + "class_code = 2\n" + endpoint + "class_code = 2\n",
       "f.toml:9: pcie.functions[1].bus"},
      {"root complex index above 7",
       "[pcie]\nroot_complexes = [\n { index = 8, first_bus = 0, last_bus = 1 },\n]\n",
       "f.toml:3: pcie.root_complexes[0].index"},
      {"root complex without last bus",
       "[pcie]\nroot_complexes = [\n { index = 1, first_bus = 0 },\n]\n",
       "f.toml:3: pcie.root_complexes[0].last_bus"},
      {"root complex twice",
       "[pcie]\nroot_complexes = [\n { index = 1, first_bus = 0, last_bus = 1 },\n { index = 1, "
       "first_bus = 2, last_bus = 3 },\n]\n",
       "f.toml:4: pcie.root_complexes[1].index"},
      {"bus above 255", "[pcie]\nroot_complexes = [{ index = 1, first_bus = 0, last_bus = 256 }]\n",
       "f.toml:2: pcie.root_complexes[0].last_bus"},
      {"unknown key in the section", "[pcie]\nfabric = 1\n", "f.toml:2: pcie.fabric"},
  };
  for (const auto &c : cases) {
    SCOPED_TRACE(c.name);
    try {
      sim::ParseBoardText(c.text, "f.toml");
      // Reached only when the parser returns normally, that is, when it took a text it must
      // refuse.
      ADD_FAILURE() << "accepted";
    } catch (const sim::BoardFileError &e) {
      // Only the prefix is compared, so the wording after the key can change freely. A message
      // shorter than the prefix simply compares unequal, and the full text is printed on a
      // mismatch.
      EXPECT_EQ(std::string(e.what()).substr(0, std::string(c.where).size()), c.where) << e.what();
    }
  }
}

}  // namespace
