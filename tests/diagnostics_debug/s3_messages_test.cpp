// The S3 save kit's messages, as the redirect port receives them with printing on.
#include <gtest/gtest.h>

#include <functional>

#include "sim/devices/redirect_capture.h"
#include "support/s3_fixture.h"

namespace {

// Runs the S3 save kit through construction and ready-to-boot and compares the exact text that
// reached the redirect port. Each row of the main test sets up one path with two hooks, one ahead
// of Construct() and one ahead of ReadyToBoot(). The whole list must match, so a message that is
// extra, missing or out of order fails the row.
class S3MessagesTest : public test::S3Test {
 protected:
  const std::vector<std::string> &Messages() { return boot().redirect->Messages(); }
};

TEST_F(S3MessagesTest, SharedRecordPrintsNothing) {
  Ready();
  // The token must hold the record's address before Construct() runs; the kit then takes no
  // allocation path and prints no allocation message.
  boot().tokens.Preset(kTokenS3PrivateData,
                       reinterpret_cast<uintptr_t>(boot().machine.Memory().Allocate(16)));
  Construct();
  EXPECT_TRUE(Messages().empty());
}

TEST_F(S3MessagesTest, MessagesOfEachPath) {
  struct Row {
    const char *name;
    std::function<void()> before_construct, before_ready_to_boot;
    std::vector<std::string> messages;
  };
  // An error from CreateEventEx gives the failure message. A warning status has no error bit, so
  // that row goes on to the callback's message.
  const std::vector<Row> rows = {
      {"valid close",
       [] {},
       [this] { AddTable(); },
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveCloseTableCallBack\r\n"}},
      {"allocation fails",
       [this] { boot().faults.pool_exhausted = true; },
       [] {},
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3LibPrivateData allocate fail\r\n"}},
      {"BootScriptLock event",
       [this] { boot().faults.service_status["CreateEvent"] = EFI_OUT_OF_RESOURCES; },
       [] {},
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveLib create BootScriptLock Event fail\r\n"}},
      {"CloseTable event error",
       [this] { boot().faults.service_status["CreateEventEx"] = EFI_OUT_OF_RESOURCES; },
       [] {},
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveLib create CloseTable Event fail\r\n"}},
      {"CloseTable event warning",
       [this] { boot().faults.service_status["CreateEventEx"] = EFI_WARN_UNKNOWN_GLYPH; },
       [this] { AddTable(); },
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveCloseTableCallBack\r\n"}},
      {"no table",
       [] {},
       [] {},
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveCloseTableCallBack\r\n",
        "mAmdS3LibPrivateData is NULL\r\n"}},
      {"signature",
       [] {},
       [this] { AddTable(false, true); },
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveCloseTableCallBack\r\n",
        "AmdS3Lib table Signature check fail\r\n"}},
      {"boundary",
       [] {},
       [this] { AddTable(true, false); },
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveCloseTableCallBack\r\n",
        "AmdS3Lib table boundary check fail\r\n"}},
      {"token 585 is 0",
       [] {},
       [this] {
         AddTable();
         boot().tokens.Preset(kTokenS3CommBuffer, 0);
       },
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveCloseTableCallBack\r\n"}},
      {"SMM Communication missing",
       [] {},
       [this] {
         AddTable();
         // Set after the fault reset that follows Construct(), so it is still in force when
         // ReadyToBoot() runs.
         boot().faults.hidden.insert(gEfiSmmCommunicationProtocolGuid);
       },
       {"AmdS3LibPrivateData allocation\r\n", "AmdS3SaveCloseTableCallBack\r\n",
        "AmdS3SaveLib locate SmmCommunicationProtocol fail \r\n"}},
  };
  for (const Row &row : rows) {
    SCOPED_TRACE(row.name);
    // The exact comparison below relies on an empty capture here; messages of earlier rows would
    // otherwise still be in the list.
    Ready();
    row.before_construct();
    Construct();
    // Ends the faults meant for construction, so that they cannot also disturb ReadyToBoot().
    boot().faults = sim::Faults();
    if (Record() != nullptr) row.before_ready_to_boot();
    ReadyToBoot();
    EXPECT_EQ(Messages(), row.messages);
  }
}

}  // namespace
