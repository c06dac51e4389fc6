// Addresses from VPD keywords: the VA count, upper- and lower-case hex, keywords cut off at the
// end of the 256 bytes searched, the time limit of a VPD read, and board configuration 7 that
// takes every port's address from the controller behind LAN port 1.
#include <gtest/gtest.h>

#include <string>
#include <tuple>
#include <vector>

#include "common/pci_config.h"
#include "nic_board.h"
#include "pcie/pcie_test_support.h"

namespace {

using test::Keyword;
using test::Mac;
using test::VpdImage;

constexpr Mac kUntouched = {0xA5, 0xA5, 0xA5, 0xA5, 0xA5, 0xA5};

class VpdMacTest : public test::NicBoardTest {
 protected:
  // ReadVpdMac on the VPD controller at LAN port 1, function 0, into a guarded entry.
  Mac Read(std::vector<uint8_t> image, UINT16 keyword, unsigned polls = 1) {
    AddLanPort(1);
    AddVpdNic(1, 0, std::move(image), polls);
    std::vector<uint8_t> area = test::Guarded(4 + 6 + 4);
    Driver([&] { ReadVpdMac(NicAddress(1, 0), keyword, area.data() + 4); });
    EXPECT_TRUE(test::OnlyChanged(area, 4, 10));
    return Mac{area[4], area[5], area[6], area[7], area[8], area[9]};
  }
};

struct KeywordRow {
  const char *name;
  std::vector<std::pair<size_t, std::string>> pieces;
  UINT16 keyword;
  Mac expected;
};

const std::string kV2 = Keyword("V2", "001122AABBCC");
const std::string kV3 = Keyword("V3", "001122AABBCD");

const KeywordRow kKeywordRows[] = {
    {"va2_keyword1_from_v2",
     {{0, Keyword("VA", "2")}, {10, kV2}, {40, kV3}},
     1,
     {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
    {"va2_keyword2_from_v3",
     {{0, Keyword("VA", "2")}, {10, kV2}, {40, kV3}},
     2,
     {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCD}},
    {"va2_keyword3_not_admitted",
     {{0, Keyword("VA", "2")}, {10, kV2}, {40, kV3}, {70, Keyword("V4", "001122AABBCE")}},
     3,
     kUntouched},
    {"va_after_the_keywords_counts",
     {{10, kV2}, {40, kV3}, {100, Keyword("VA", "2")}},
     2,
     {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCD}},
    {"no_va_no_address", {{10, kV2}}, 1, kUntouched},
    {"va_admits_an_absent_keyword", {{0, Keyword("VA", "2")}, {10, kV2}}, 2, kUntouched},
    {"va_below_digit_zero_admits_all",
     {{0, Keyword("VA", "/")}, {10, Keyword("V5", "0A0B0C0D0E0F")}},
     4,
     {0x0A, 0x0B, 0x0C, 0x0D, 0x0E, 0x0F}},
    {"va_length_not_one_ignored",
     {{0,
       "VA\x02"
       "22"},
      {10, kV2}},
     1,
     kUntouched},
    {"keyword_length_not_twelve_ignored",
     {{0, Keyword("VA", "1")}, {10, Keyword("V2", "001122AABBCCDD")}},
     1,
     kUntouched},
    {"lower_case_digits_by_character_code",
     {{0, Keyword("VA", "1")}, {10, Keyword("V2", "0a1122aabbcc")}},
     1,
     {0x61, 0x11, 0x22, 0x71, 0x82, 0x93}},
    {"later_keyword_replaces_earlier",
     {{0, Keyword("VA", "1")}, {10, kV2}, {60, Keyword("V2", "FFEEDDCCBBAA")}},
     1,
     {0xFF, 0xEE, 0xDD, 0xCC, 0xBB, 0xAA}},
    {"keyword_ending_at_byte_255",
     {{0, Keyword("VA", "1")}, {241, kV2}},
     1,
     {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
    {"keyword_cut_off_at_the_end",
     {{0, Keyword("VA", "1")}, {242, kV2.substr(0, 14)}},
     1,
     kUntouched},
    {"keyword_header_cut_off",
     {{0, Keyword("VA", "1")}, {10, kV2}, {254, "V2"}},
     1,
     {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
    {"va_value_cut_off", {{10, kV2}, {253, "VA\x01"}}, 1, kUntouched},
};

class VpdKeywordTest : public VpdMacTest, public ::testing::WithParamInterface<KeywordRow> {};

TEST_P(VpdKeywordTest, DecodesTheAdmittedKeyword) {
  const KeywordRow &row = GetParam();
  EXPECT_EQ(Read(VpdImage(row.pieces), row.keyword), row.expected);
}

INSTANTIATE_TEST_SUITE_P(Images, VpdKeywordTest, ::testing::ValuesIn(kKeywordRows),
                         [](const auto &info) { return std::string(info.param.name); });

// Only the first 256 bytes are searched: a keyword past them does not count.
TEST_F(VpdMacTest, KeywordPastTheFirst256BytesIsNotSeen) {
  std::vector<uint8_t> image = VpdImage({{0, Keyword("VA", "1")}});
  std::string late = kV2;
  image.insert(image.end(), late.begin(), late.end());
  EXPECT_EQ(Read(image, 1), kUntouched);
}

// A built image in the resource layout (identifier, VPD-R, checksum, end tag) decodes as well.
TEST_F(VpdMacTest, ImageInResourceLayoutDecodes) {
  Mac base = {0xB8, 0x59, 0x9F, 0x40, 0x50, 0x60};
  EXPECT_EQ(Read(sim::BuildVpdImage("Onboard LAN", sim::FourPortVpdKeywords(base)), 4),
            (Mac{0xB8, 0x59, 0x9F, 0x40, 0x50, 0x63}));
}

// Each dword of the VPD: the address written as a 16-bit value with the completion flag clear,
// the 16-bit address register polled until the flag is set, then the 32-bit data register read;
// addresses 0 to 252 in rising order, through the ECAM window.
TEST_F(VpdMacTest, EachDwordIsAddressedPolledAndReadAtItsWidth) {
  std::vector<uint8_t> image(256);
  for (size_t i = 0; i < image.size(); ++i) image[i] = static_cast<uint8_t>(i ^ 0x5A);
  AddLanPort(1);
  AddVpdNic(1, 0, image, 2);
  Driver([] {});
  auto *vpd = dynamic_cast<sim::VpdNic *>(boot().pcie_fabric->Find(NicAddress(1, 0)));
  ASSERT_NE(vpd, nullptr);
  const uint64_t address_register = EcamAddress(NicAddress(1, 0), vpd->Capability() + 2u);
  const uint64_t data_register = address_register + 2;

  using Step = std::tuple<std::string, unsigned, uint64_t, uint64_t>;
  std::vector<Step> expected;
  for (uint64_t a = 0; a < 256; a += 4) {
    uint64_t data = 0;
    for (unsigned i = 0; i < 4; ++i) data |= uint64_t{image[a + i]} << (8 * i);
    expected.emplace_back("write", 16, address_register, a);
    expected.emplace_back("read", 16, address_register, a);
    expected.emplace_back("read", 16, address_register, a | 0x8000);
    expected.emplace_back("read", 32, data_register, data);
  }
  size_t mark = test::TraceMark(boot().machine);
  std::vector<uint8_t> entry = test::Guarded(6);
  Driver([&] { ReadVpdMac(NicAddress(1, 0), 1, entry.data()); });
  std::vector<Step> seen;
  for (const test::Access &a : test::AccessesSince(boot().machine, mark, "mmio"))
    if (a.address + a.bits / 8 > address_register && a.address < data_register + 4)
      seen.emplace_back(a.op, a.bits, a.address, a.value);
  EXPECT_EQ(seen, expected);
  EXPECT_TRUE(test::OnlyChanged(entry, 0, 0));
}

// Slow reads complete; a read that never completes ends at the time limit without an address.
struct PollRow {
  const char *name;
  unsigned polls;
  bool never;
  bool stored;
};

class VpdPollTest : public VpdMacTest, public ::testing::WithParamInterface<PollRow> {};

TEST_P(VpdPollTest, ReadEndsWithinTheLimit) {
  const PollRow &row = GetParam();
  AddLanPort(1);
  auto &f = AddVpdNic(1, 0, VpdImage({{0, Keyword("VA", "1")}, {10, kV2}}), row.polls);
  f.nic->vpd_never_completes = row.never;
  auto lists = Collect();
  ASSERT_EQ(lists.first[kGuard + 3], 1);
  EXPECT_EQ(lists.FirstEntry(), row.stored ? (Mac{0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}) : (Mac{}));
  EXPECT_TRUE(test::OnlyChanged(lists.first, kGuard + 3, kGuard + 10));
  auto *vpd = dynamic_cast<sim::VpdNic *>(boot().pcie_fabric->Find(NicAddress(1, 0)));
  ASSERT_NE(vpd, nullptr);
  if (!row.stored) {
    // The first dword never completes: the read is abandoned after the limit of polls.
    EXPECT_EQ(vpd->ReadsStarted(), 1u);
    EXPECT_EQ(vpd->PollsSeen(), kVpdPollLimit);
    EXPECT_EQ(StallsOf(std::to_string(kVpdPollIntervalUs) + " us"), kVpdPollLimit - 1);
  } else {
    EXPECT_EQ(vpd->ReadsStarted(), 64u);
    EXPECT_EQ(vpd->PollsSeen(), 64u * row.polls);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Polls, VpdPollTest,
    ::testing::Values(PollRow{"first_poll", 1, false, true}, PollRow{"slow", 7, false, true},
                      PollRow{"just_within_the_limit", kVpdPollLimit, false, true},
                      PollRow{"just_past_the_limit", kVpdPollLimit + 1, false, false},
                      PollRow{"never", 1, true, false}),
    [](const auto &info) { return std::string(info.param.name); });

// Board configuration 7: after its own VPD, each VPD port reads the controller behind LAN port
// 1 with its port index as the keyword number (V3, V4, V5 for ports 2, 3, 4).
class AllFromFirstVpdTest : public VpdMacTest {
 protected:
  void SetUp() override {
    config.tokens[kTokenBoardConfig] = 7;
    for (unsigned lan = 1; lan <= 4; ++lan) AddLanPort(lan);
  }
  static std::vector<uint8_t> OwnImage(uint8_t tag) {
    std::string v = "02000000000" + std::string(1, static_cast<char>('0' + tag));
    return VpdImage({{0, Keyword("VA", "2")}, {10, Keyword("V2", v)}, {40, Keyword("V3", v)}});
  }
};

TEST_F(AllFromFirstVpdTest, EveryPortTakesItsAddressFromLanPort1) {
  AddVpdNic(1, 0,
            sim::BuildVpdImage("LAN", sim::FourPortVpdKeywords({0xB8, 0x59, 0x9F, 0, 0, 0x10})));
  for (unsigned lan = 2; lan <= 4; ++lan)
    AddVpdNic(lan, lan - 1, OwnImage(static_cast<uint8_t>(lan)));
  auto lists = Collect();
  EXPECT_EQ(lists.FirstEntry(), (Mac{0xB8, 0x59, 0x9F, 0, 0, 0x10}));
  ASSERT_EQ(lists.second[kGuard], 3);
  EXPECT_EQ(lists.SecondEntry(0), (Mac{0xB8, 0x59, 0x9F, 0, 0, 0x11}));
  EXPECT_EQ(lists.SecondEntry(1), (Mac{0xB8, 0x59, 0x9F, 0, 0, 0x12}));
  EXPECT_EQ(lists.SecondEntry(2), (Mac{0xB8, 0x59, 0x9F, 0, 0, 0x13}));
  EXPECT_TRUE(test::OnlyChanged(lists.second, kGuard, kGuard + 19));
}

// Nothing answers below LAN port 1: the second read names an absent function and is skipped
// (no capability walk through an absent function); each port keeps its own VPD's address.
TEST_F(AllFromFirstVpdTest, NothingBelowLanPort1KeepsTheOwnAddress) {
  for (unsigned lan = 2; lan <= 4; ++lan)
    AddVpdNic(lan, lan - 1, OwnImage(static_cast<uint8_t>(lan)));
  auto lists = Collect();
  EXPECT_EQ(lists.first[kGuard + 3], 0);
  ASSERT_EQ(lists.second[kGuard], 3);
  // Token 3 = 4 names no port 2..4, so each reads its own V3.
  EXPECT_EQ(lists.SecondEntry(0), (Mac{0x02, 0, 0, 0, 0, 0x02}));
  EXPECT_EQ(lists.SecondEntry(1), (Mac{0x02, 0, 0, 0, 0, 0x03}));
  EXPECT_EQ(lists.SecondEntry(2), (Mac{0x02, 0, 0, 0, 0, 0x04}));
  // Three capability walks of two registers (0x34, then the VPD capability), each an address
  // write and a data read; none through the absent function below LAN port 1.
  EXPECT_EQ(boot().machine.io_accesses, 3u * 2 * 2) << "no capability walk of an absent function";
}

// The controller behind LAN port 1 holds fewer addresses than ports: the second read finds no
// admitted keyword and the port keeps its own address.
TEST_F(AllFromFirstVpdTest, MissingKeywordInLanPort1KeepsTheOwnAddress) {
  AddVpdNic(1, 0,
            VpdImage({{0, Keyword("VA", "2")},
                      {10, Keyword("V2", "B8599F000010")},
                      {40, Keyword("V3", "B8599F000011")}}));
  for (unsigned lan = 2; lan <= 4; ++lan)
    AddVpdNic(lan, lan - 1, OwnImage(static_cast<uint8_t>(lan)));
  auto lists = Collect();
  ASSERT_EQ(lists.second[kGuard], 3);
  EXPECT_EQ(lists.SecondEntry(0), (Mac{0xB8, 0x59, 0x9F, 0, 0, 0x11}));
  EXPECT_EQ(lists.SecondEntry(1), (Mac{0x02, 0, 0, 0, 0, 0x03}));
  EXPECT_EQ(lists.SecondEntry(2), (Mac{0x02, 0, 0, 0, 0, 0x04}));
}

// The keyword number of a VPD port: 1 (V2) for LAN port 1 and for the port token 3 names, 2
// (V3) otherwise.
TEST_F(VpdMacTest, Token3NamesThePortThatReadsV2) {
  config.tokens[kTokenLanFunctionSelect] = 2;  // port 3 reads V2; functions 1, 0, 1
  for (unsigned lan = 1; lan <= 4; ++lan) AddLanPort(lan);
  auto image = VpdImage({{0, Keyword("VA", "2")},
                         {10, Keyword("V2", "0200000000AA")},
                         {40, Keyword("V3", "0200000000BB")}});
  AddVpdNic(1, 0, image);
  AddVpdNic(2, 1, image);
  AddVpdNic(3, 0, image);
  AddVpdNic(4, 1, image);
  auto lists = Collect();
  EXPECT_EQ(lists.FirstEntry(), (Mac{0x02, 0, 0, 0, 0, 0xAA}));
  ASSERT_EQ(lists.second[kGuard], 3);
  EXPECT_EQ(lists.SecondEntry(0), (Mac{0x02, 0, 0, 0, 0, 0xBB}));
  EXPECT_EQ(lists.SecondEntry(1), (Mac{0x02, 0, 0, 0, 0, 0xAA}));
  EXPECT_EQ(lists.SecondEntry(2), (Mac{0x02, 0, 0, 0, 0, 0xBB}));
}

// HexToBytes alone: twelve characters, digits and upper-case letters by value, anything else by
// its character code.
TEST(HexToBytesTest, DecodesTwelveCharacters) {
  struct Row {
    const char *text;
    Mac expected;
  } rows[] = {
      {"xx001122AABBCCxx", {0x00, 0x11, 0x22, 0xAA, 0xBB, 0xCC}},
      {"xx0a1122aabbccxx", {0x61, 0x11, 0x22, 0x71, 0x82, 0x93}},
      {"xxFFFFFFFFFFFFxx", {0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF}},
      {"xxG0 0:0/0@0~0xx", {0x70 + 0x00, 0x00, 0xA0, 0xF0, 0x00, 0xE0}},
  };
  for (const auto &row : rows) {
    SCOPED_TRACE(row.text);
    std::vector<uint8_t> out = test::Guarded(2 + 6 + 2);
    HexToBytes(out.data() + 2, reinterpret_cast<const UINT8 *>(row.text), 2);
    EXPECT_TRUE(test::OnlyChanged(out, 2, 8));
    EXPECT_EQ((Mac{out[2], out[3], out[4], out[5], out[6], out[7]}), row.expected);
  }
}

}  // namespace
