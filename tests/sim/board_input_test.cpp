// Board files that must not slip through: every kind of bad input gets the file, the line, the
// key and a message saying what is wrong, and what the checks let pass boots.
#include <gtest/gtest.h>

#include <string>

#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"

namespace {

// The text is a std::string, unlike in a plain table of literals, because some cases are put
// together from parts or repeated characters.
struct Case {
  const char *name;
  std::string text;
  unsigned line;
  const char *key;
  const char *message;  // a part of the message
};

std::string ManyHeapBuffers(unsigned count, unsigned size) {
  std::string text;
  for (unsigned i = 0; i < count; ++i)
    text += "[[hob.heap_buffer]]\nid = " + std::to_string(i) + "\nsize = " + std::to_string(size) +
            "\n";
  return text;
}

const std::string kEndpoint =
    "[[pcie.functions]]\nbus = 2\ndevice = 0\nfunction = 0\nkind = \"endpoint\"\nid = 0x101515B3\n"
    "class_code = 0x020000\n";  // lines 1..7

class StrictInput : public ::testing::TestWithParam<Case> {};

TEST_P(StrictInput, NamesFileLineKeyAndWhy) {
  const Case &c = GetParam();
  try {
    sim::ParseBoardText(c.text, "strict.toml");
    FAIL() << "accepted";
  } catch (const sim::BoardFileError &e) {
    EXPECT_EQ(e.file, "strict.toml");
    EXPECT_EQ(e.line, c.line) << e.what();
    EXPECT_EQ(e.key, c.key) << e.what();
    // Only a part of the message is looked for, so its wording may change around the piece that
    // explains the refusal.
    EXPECT_NE(e.message.find(c.message), std::string::npos) << e.what();
  }
}

INSTANTIATE_TEST_SUITE_P(
    Cases, StrictInput,
    ::testing::Values(
        Case{"float_for_an_integer", "[tokens]\n3 = 1e30\n", 2, "tokens.3", "must be an integer"},
        // Far past any integer: refused as a float, never converted.
        Case{"float_past_every_integer", "[board]\nmax_boots = 4e93\n", 2, "board.max_boots",
             "must be an integer"},
        Case{"float_in_bytes", "[i2c]\ninput_a = [1.0]\n", 2, "i2c.input_a",
             "bytes must be integers"},
        Case{"negative_text", "[tokens]\n3 = \"-1\"\n", 2, "tokens.3", "\"-1\" is not a number"},
        Case{"negative_number", "[tokens]\n3 = -1\n", 2, "tokens.3", "must not be negative"},
        Case{"text_past_64_bits", "[hdt]\ndr2 = \"0x1_0000_0000_0000_0000\"\n", 2, "hdt.dr2",
             "is not a number"},
        Case{"one_token_twice", "[tokens]\n445 = 1\n\"0x1BD\" = 2\n", 3, "tokens.0x1BD",
             "names the same number as \"445\" (line 2)"},
        Case{"token_wider_than_8_bits", "[tokens]\n3 = 0x1_0000_0000\n", 2, "tokens.3",
             "must be at most 0xFF"},
        Case{"token_wider_than_32_bits", "[tokens]\n1 = 0x1_0000_0000\n", 2, "tokens.1",
             "must be at most 0xFFFFFFFF"},
        Case{"unknown_token", "[tokens]\n2 = 0\n", 2, "tokens.2",
             "there is no token 2; the tokens are 1, 3, 4"},
        Case{"address_token", "[tokens]\n584 = 0x1000\n", 2, "tokens.584",
             "address of firmware memory"},
        Case{"misspelt_service", "[faults.services]\nCreateEvnt = \"EFI_NOT_FOUND\"\n", 2,
             "faults.services.CreateEvnt", "did you mean \"CreateEvent\"?"},
        Case{"misspelt_status", "[faults.services]\nCreateEvent = \"EFI_NOT_FOUD\"\n", 2,
             "faults.services.CreateEvent", "did you mean \"EFI_NOT_FOUND\"?"},
        Case{"unknown_nic_kind", kEndpoint + "nic = \"e1000\"\nmac = \"00:11:22:33:44:55\"\n", 8,
             "pcie.functions[0].nic",
             "(one of \"intel-port\", \"receive-address\", \"broadcom-165f\", \"broadcom-16d8\", "
             "\"broadcom\", \"vpd\")"},
        Case{"misspelt_key", "[board]\nmax_boot = 3\n", 2, "board.max_boot",
             "did you mean \"max_boots\"?"},
        Case{"unknown_table", "[nics]\na = 1\n", 1, "nics", "unknown table"},
        Case{"unknown_ppi", "[pei]\nppi_order = [\"stal\"]\n", 2, "pei.ppi_order",
             "did you mean \"stall\"?"},
        Case{"heap_buffers_past_the_budget", ManyHeapBuffers(1100, 0xFFD0), 771,
             "hob.heap_buffer[256].size", "more than 16 MiB"},
        Case{"other_hob_past_its_length",
             "[[hob.other]]\ntype = 3\ndata = \"" + std::string(2 * 0xFFF1, '0') + "\"\n", 3,
             "hob.other[0].data", "at most 65520"},
        Case{"vpd_image_past_32_kib",
             kEndpoint + "nic = \"vpd\"\nvpd = \"" + std::string(2 * 0x8001, '0') + "\"\n", 9,
             "pcie.functions[0].vpd", "at most 32768"},
        Case{"vpd_behind_a_list_without_vpd",
             kEndpoint + "capabilities = [{ offset = 0x40, id = 1, next = 0 }]\nnic = \"vpd\"\nvpd "
                         "= \"00\"\n",
             10, "pcie.functions[0].vpd", "no VPD capability"},
        Case{"mac_needed_without_an_image", kEndpoint + "nic = \"vpd\"\n", 1,
             "pcie.functions[0].mac", "is required"},
        Case{"host_bridge_bar_unaligned", "[pcie.host_bridge]\nbar0 = 0x1004\n", 2,
             "pcie.host_bridge.bar0", "16-byte aligned"},
        Case{"mac_list_too_long", "[mac_lists]\nfirst_length = 5000\n", 2, "mac_lists.first_length",
             "must be at most 0x1000"}),
    [](const auto &info) { return std::string(info.param.name); });

TEST(StrictInput, MacIsNotNeededWhereTheVpdImageGivesIt) {
  for (const char *vpd :
       {"vpd = \"82 05 00 4C 41 4E 20 31 78\"", "vpd_keywords = { VA = \"1\" }"}) {
    SCOPED_TRACE(vpd);
    // No mac is given in either form. The same board without any VPD is the case
    // mac_needed_without_an_image above, which is refused.
    sim::BoardConfig c =
        sim::ParseBoardText(kEndpoint + "nic = \"vpd\"\n" + vpd + "\n", "vpd.toml");
    // The next line dereferences the optional, so the test must stop here if it is empty.
    ASSERT_TRUE(c.pcie.functions.at(0).nic.has_value());
    EXPECT_FALSE(c.pcie.functions[0].nic->vpd.empty());
  }
}

TEST(StrictInput, PresetsTheModulesOverwriteAreReported) {
  // Token 4 comes from the readout of board input byte A (0x03 gives 12); 445 is the board's own.
  sim::BoardConfig c = sim::ParseBoardText(sim::DefaultBoardText(), "default.toml");
  // The preset has to differ from the 12 the boot writes, or there would be no change to see. It
  // is set on the parsed configuration, past the checks a board file gets.
  c.tokens[4] = 7;
  // Only the first boot is read, so one is enough.
  c.max_boots = 1;
  nlohmann::json boot = sim::RunBoard(c).report["boots"][0];
  ASSERT_TRUE(boot.contains("token_presets_overwritten"));
  // The whole array is compared, so a second entry, for token 445 or another, would fail the test.
  EXPECT_EQ(boot["token_presets_overwritten"],
            nlohmann::json::parse(R"([{"token": 4, "preset": 7, "written": 12, "phase": "pei"}])"));
}

TEST(BoardInput, MacListsTakeTheBoardsFillByteAndLengths) {
  // With a length of 5 the list has offsets 0 to 4, too short for what the boot writes into it.
  sim::BoardConfig c = sim::ParseBoardText(
      std::string("base = \"default\"\n[mac_lists]\nfill = 0x00\nfirst_length = 5\n"),
      "lists.toml");
  c.max_boots = 1;
  nlohmann::json macs = sim::RunBoard(c).report["boots"][0]["macs"];
  EXPECT_EQ(macs["marker"], "0x00");
  const auto &first = macs["first_list"];
  // The boot writes offsets 3 to 9. Offsets 0 to 2 still show the fill byte 0x00, 3 and 4 hold
  // written bytes, and 5 to 9 lie beyond the end, so they are reported apart and the entry's
  // address cannot be shown.
  EXPECT_EQ(first["bytes"], "00 00 00 01 3C");
  EXPECT_EQ(first["written"], nlohmann::json::array({"3..4"}));
  EXPECT_EQ(first["written_past_end"], nlohmann::json::array({"5..9"}));
  EXPECT_EQ(first["entries"][0]["mac"], "(past the end of the list)");
  // The second list is not changed by first_length and has room for what is written to it.
  EXPECT_EQ(macs["second_list"]["length"], 24);
  EXPECT_FALSE(macs["second_list"].contains("written_past_end"));
}

}  // namespace
