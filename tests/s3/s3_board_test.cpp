// Whole boots: the S3 save table closed at ready-to-boot, or refused when damaged, as the
// report shows it.
#include <gtest/gtest.h>

#include "sim/boardfile/board_file.h"
#include "sim/boot/boot.h"

namespace {

// Places the caller's text after the MSR table, so extra may open further TOML tables or be empty.
// The return by value copies the first boot's JSON out of the run's result, which is gone once the
// call ends.
nlohmann::json BootOnce(const std::string &extra) {
  std::string text = "[cpu.msrs]\n0xC0010058 = 0xE0000021\n" + extra;
  sim::BoardConfig config = sim::ParseBoardText(text, "test board");
  return sim::RunBoard(config).report["boots"][0];
}

TEST(S3Board, ValidTableIsClosedAndSent) {
  auto boot = BootOnce("");
  const auto &s3 = boot["s3"];
  EXPECT_EQ(s3["boot_script_locked"], 1);
  EXPECT_EQ(s3["table_closed"], 1);
  // This one is an ASSERT because the next lines read element 0, which an empty list would not
  // have.
  ASSERT_EQ(s3["close_messages"].size(), 1u);
  EXPECT_TRUE(s3["close_messages"][0]["problems"].empty());
  EXPECT_EQ(s3["close_messages"][0]["size"], 40);
  // Release build: nothing printed anywhere.
  EXPECT_EQ(boot["debug"]["serial_console"], "");
  EXPECT_TRUE(boot["debug"]["redirect_messages"].empty());
}

TEST(S3Board, DamagedTableIsNotSent) {
  // Each flag is spoilt alone on a new board, so either one by itself must keep the table open.
  for (const char *damage : {"signature_valid = false\n", "boundary_valid = false\n"}) {
    SCOPED_TRACE(damage);
    auto boot = BootOnce(std::string("[s3]\n") + damage);
    EXPECT_EQ(boot["s3"]["table_closed"], 0);
    EXPECT_TRUE(boot["s3"]["close_messages"].empty());
  }
}

TEST(S3Board, UnknownKeyIsRejected) {
  EXPECT_THROW(sim::ParseBoardText("[s3]\ntable_size = 4\n", "test board"), sim::BoardFileError);
}

}  // namespace
