// The SMBIOS type 9 record of the M.2 slot: its bytes, when it is added and when not.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "board_guids.h"
#include "policy_board.h"
#include "sim/report/smbios_decode.h"

namespace policy_test {
namespace {

std::vector<uint8_t> ExpectedRecord() {
  std::vector<uint8_t> r = {0x09, 0x11, 0xFF, 0xFF, 0x01, 0x17, 0x0A, 0x04, 0x03,
                            0x00, 0x01, 0x04, 0x01, 0x00, 0x00, 0x80, 0x0B};
  const std::string designation = "M.2-HC CPU2 PCI-E 3.0 X4";
  r.insert(r.end(), designation.begin(), designation.end());
  r.push_back(0);
  r.push_back(0);
  return r;
}

// Pool buffers of the record's size handed out during the boot.
std::vector<sim::DxeCore::PoolRecord> RecordBuffers(const sim::DxeCore &dxe) {
  std::vector<sim::DxeCore::PoolRecord> out;
  for (const auto &p : dxe.Pool())
    if (p.size == 255) out.push_back(p);
  return out;
}

TEST_F(PolicyTest, SlotRecordIsHandedOverByteForByte) {
  ASSERT_EQ(BootToConnectNotify().kind, sim::BootEnd::kCompleted);
  ASSERT_TRUE(Structures());
  ASSERT_EQ(Structures()->size(), 1u);
  const std::vector<uint8_t> expected = ExpectedRecord();
  ASSERT_EQ(expected.size(), 43u);
  EXPECT_EQ((*Structures())[0].bytes, expected);

  // Built in one zero-filled boot-services pool buffer that is kept, not freed; past the
  // record it still holds the zero fill.
  auto buffers = RecordBuffers(*boot().dxe);
  ASSERT_EQ(buffers.size(), 1u);
  EXPECT_EQ(buffers[0].type, EfiBootServicesData);
  EXPECT_FALSE(buffers[0].freed);
  const auto *bytes = static_cast<const uint8_t *>(buffers[0].buffer);
  EXPECT_EQ(std::memcmp(bytes, expected.data(), expected.size()), 0);
  for (size_t i = expected.size(); i < 255; ++i) ASSERT_EQ(bytes[i], 0) << "byte " << i;
}

TEST_F(PolicyTest, OtherSlotConfigsAddNoRecord) {
  for (unsigned slot : {0u, 1u, 2u, 4u, 5u, 6u, 7u}) {
    SCOPED_TRACE(slot);
    config.tokens[447] = slot;
    ASSERT_EQ(BootToConnectNotify().kind, sim::BootEnd::kCompleted);
    EXPECT_TRUE(Structures()->empty());
    // The buffer is taken before the token is read and is left unused, never written.
    auto buffers = RecordBuffers(*boot().dxe);
    ASSERT_EQ(buffers.size(), 1u);
    const auto *bytes = static_cast<const uint8_t *>(buffers[0].buffer);
    for (size_t i = 0; i < 255; ++i) ASSERT_EQ(bytes[i], 0xAF) << "byte " << i;
  }
}

TEST_F(PolicyTest, SecondConnectNotifyAddsNoSecondRecord) {
  ASSERT_EQ(BootToConnectNotify(2).kind, sim::BootEnd::kCompleted);
  EXPECT_EQ(Structures()->size(), 1u);
  EXPECT_EQ(RecordBuffers(*boot().dxe).size(), 1u);
  EXPECT_EQ(Suppressed().size(), 2u);  // the policy ran once as well
}

TEST_F(PolicyTest, WithoutTheSmbiosServiceNothingIsAllocated) {
  for (bool hidden : {false, true}) {
    SCOPED_TRACE(hidden ? "installed but not found" : "not installed");
    config.services.smbios = hidden;
    config.faults.hidden.clear();
    if (hidden) config.faults.hidden.insert(gSmbiosTableProtocolGuid);
    ASSERT_EQ(BootToConnectNotify(1).kind, sim::BootEnd::kCompleted);
    EXPECT_TRUE(RecordBuffers(*boot().dxe).empty());
    if (Structures()) {
      EXPECT_TRUE(Structures()->empty());
    }
    EXPECT_FALSE(Suppressed().empty());  // the policy still runs
  }
}

TEST_F(PolicyTest, FailedAllocationAddsNoRecord) {
  ASSERT_EQ(BootToConnectNotify(1, [&] { boot().faults.pool_exhausted = true; }).kind,
            sim::BootEnd::kCompleted);
  EXPECT_TRUE(Structures()->empty());
  EXPECT_EQ(boot().dxe->CallCount("SetMem"), 0u);
}

TEST(SmbiosDecode, SlotRecordReadsAsDmidecodeShowsIt) {
  EXPECT_EQ(sim::DecodeSmbiosStructure(0x0900, ExpectedRecord()),
            "Handle 0x0900, DMI type 9, 17 bytes\n"
            "System Slot Information\n"
            "\tDesignation: M.2-HC CPU2 PCI-E 3.0 X4\n"
            "\tType: x4 M.2 Socket 3\n"
            "\tCurrent Usage: In Use\n"
            "\tLength: Short\n"
            "\tCharacteristics:\n"
            "\t\t3.3 V is provided\n"
            "\t\tPME signal is supported\n"
            "\tBus Address: 0000:80:01.3\n");
  const std::string hex = sim::SmbiosHex(ExpectedRecord());
  EXPECT_EQ(hex.substr(0, 50), "09 11 FF FF 01 17 0A 04 03 00 01 04 01 00 00 80 0B");
  EXPECT_EQ(sim::SmbiosBytesFromHex(hex), ExpectedRecord());
}

}  // namespace
}  // namespace policy_test
