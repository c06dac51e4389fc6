// Board files: what they set, and errors that name the file, the line and the key.
#include "sim/boardfile/board_file.h"

#include <gtest/gtest.h>

#include "board_guids.h"
#include "sim/boardfile/board_document.h"

namespace {

using sim::BoardFileError;
using sim::ParseBoardText;

TEST(BoardFile, ReadsTheFoundationSections) {
  // The text mixes the spellings a number may have: decimal, hexadecimal, a quoted key and a
  // quoted value. Token "450" = "0x4308" must read the same as it would without quotes.
  auto c = ParseBoardText(R"(
[board]
name = "test"
max_boots = 3
[tokens]
1 = 0x108
"450" = "0x4308"
[setup]
present = true
size = 5000
byte_4062 = 2
[cpu]
fid = 120
did = 8
[cpu.msrs]
0xC0010058 = 0xE0000021
[pei]
ppi_order = ["stall", "byte-access"]
[connect_notify]
before_driver = true
after_driver = 2
[faults]
hidden = ["setup-control"]
services = { CreateEvent = "EFI_OUT_OF_RESOURCES" }
fail_pool_call = 2
)",
                          "t.toml");
  EXPECT_EQ(c.name, "test");
  EXPECT_EQ(c.max_boots, 3u);
  EXPECT_EQ(c.tokens.at(1), 0x108u);
  EXPECT_EQ(c.tokens.at(450), 0x4308u);
  EXPECT_EQ(c.setup.size, 5000u);
  // The key byte_4062 is stored under another name, option_byte.
  EXPECT_EQ(c.setup.option_byte, 2);
  EXPECT_EQ(c.cpu.fid, 120);
  EXPECT_EQ(c.cpu.msrs.at(0xC0010058), 0xE0000021u);
  EXPECT_EQ(c.pei_ppi_order, (std::vector<std::string>{"stall", "byte-access"}));
  // These two keys differ in type: the first is a switch, the second a count.
  EXPECT_TRUE(c.connect_notify.before_driver);
  EXPECT_EQ(c.connect_notify.after_driver, 2u);
  EXPECT_EQ(c.faults.hidden.count(gSetupControlProtocolGuid), 1u);
  // A service given a plain status goes into this map by name and fails with it throughout; a
  // table with a call number goes into faults.calls instead, as the next test shows.
  EXPECT_EQ(c.faults.service_status.at("CreateEvent"), EFI_OUT_OF_RESOURCES);
  EXPECT_EQ(c.faults.fail_pool_call, 2u);
}

// Per-call faults: the Nth call, every call from the Nth on, a locate without an interface, and
// several of them for one service; --set takes the same table.
TEST(BoardFile, ReadsFaultsOfChosenCalls) {
  sim::BoardConfig c = ParseBoardText(R"([faults.services]
CreateEvent = { call = 2, status = "EFI_OUT_OF_RESOURCES" }
IpmiSendCommand = { from_call = 4, status = "EFI_DEVICE_ERROR" }
LocateProtocol = [{ call = 1, null_interface = true }, { call = 3, status = "EFI_NOT_FOUND" }]
Stall = "EFI_DEVICE_ERROR"
)",
                                      "t.toml");
  using sim::CallFault;
  // The fields are service, call number, whether later calls fail too, status, and whether a null
  // interface is handed out. So from_call = 4 becomes call 4 with the first flag set, and
  // LocateProtocol's first entry, written without a status, gets EFI_DEVICE_ERROR. Stall, a plain
  // status, must not appear here.
  EXPECT_EQ(c.faults.calls,
            (std::vector<CallFault>{{"CreateEvent", 2, false, EFI_OUT_OF_RESOURCES, false},
                                    {"IpmiSendCommand", 4, true, EFI_DEVICE_ERROR, false},
                                    {"LocateProtocol", 1, false, EFI_DEVICE_ERROR, true},
                                    {"LocateProtocol", 3, false, EFI_NOT_FOUND, false}}));
  EXPECT_EQ(c.faults.service_status.at("Stall"), EFI_DEVICE_ERROR);
  // Without a status, the service's usual error: the first the fault sweep tries.
  sim::BoardConfig bare = ParseBoardText("[faults.services]\nStall = { call = 1 }\n", "t.toml");
  // The expected status is taken from the fault point's own list, so changing the order of that
  // list does not break this test. Stall must have a fault point, as the pointer is used
  // unchecked.
  EXPECT_EQ(bare.faults.calls.front().status, sim::FindFaultPoint("Stall")->sweep.front());

  sim::BoardDocument doc = sim::BoardDocument::Default();
  // The value holds equals signs of its own; only the first one in the option separates key from
  // value.
  doc.Assign("faults.services.CloseEvent={ call = 3, status = \"EFI_INVALID_PARAMETER\" }");
  // The whole list is compared, so the default board must bring no call faults itself.
  EXPECT_EQ(doc.Build().faults.calls,
            (std::vector<CallFault>{{"CloseEvent", 3, false, EFI_INVALID_PARAMETER, false}}));
}

// The name becomes part of the test's name, so it must be unique and made of letters, digits and
// underscores. Lines count from 1.
struct BrokenCase {
  const char *name;
  const char *text;
  unsigned line;
  const char *key;
};

class BrokenBoardFile : public ::testing::TestWithParam<BrokenCase> {};

TEST_P(BrokenBoardFile, NamesFileLineAndKey) {
  const BrokenCase &c = GetParam();
  try {
    ParseBoardText(c.text, "broken.toml");
    // FAIL() returns from the test and does not raise a BoardFileError, so the handler below sees
    // parser errors only.
    FAIL() << "no error";
  } catch (const BoardFileError &e) {
    EXPECT_EQ(e.file, "broken.toml");
    EXPECT_EQ(e.line, c.line) << e.what();
    EXPECT_EQ(e.key, c.key) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Errors, BrokenBoardFile,
    ::testing::Values(
        BrokenCase{"syntax", "[board]\nname = \"x\"\nmax_boots = = 3\n", 3, "(syntax)"},
        BrokenCase{"wrong_type", "[board]\n\nmax_boots = \"many\"\n", 3, "board.max_boots"},
        BrokenCase{"out_of_range", "[setup]\nbyte_4062 = 256\n", 2, "setup.byte_4062"},
        BrokenCase{"unknown_key", "[cpu]\nfid = 1\nspeed = 3\n", 3, "cpu.speed"},
        BrokenCase{"unknown_section", "[board]\nname = \"x\"\n\n[nonsense]\na = 1\n", 4,
                   "nonsense"},
        BrokenCase{"unknown_ppi", "[pei]\nppi_order = [\"stall\", \"warp-drive\"]\n", 2,
                   "pei.ppi_order"},
        BrokenCase{"bad_token", "[tokens]\nfour = 4\n", 2, "tokens.four"},
        BrokenCase{"unknown_status", "[faults.services]\nCreateEvent = \"EFI_OOPS\"\n", 2,
                   "faults.services.CreateEvent"},
        BrokenCase{
            "call_and_from_call",
            "[faults.services]\nStall = { call = 1, from_call = 2, status = \"EFI_TIMEOUT\" }\n", 2,
            "faults.services.Stall.call"},
        BrokenCase{"call_zero",
                   "[faults.services]\nStall = { call = 0, status = \"EFI_TIMEOUT\" }\n", 2,
                   "faults.services.Stall.call"},
        BrokenCase{"null_interface_of_no_locate",
                   "[faults.services]\nStall = { call = 1, null_interface = true }\n", 2,
                   "faults.services.Stall.null_interface"},
        BrokenCase{
            "unknown_call_fault_key",
            "[faults.services]\nStall = [{ call = 1, status = \"EFI_TIMEOUT\", when = 3 }]\n", 2,
            "faults.services.Stall[0].when"}),
    [](const auto &info) { return std::string(info.param.name); });

}  // namespace
