// The serial log with and without timestamps, the UART's line times behind it, and the IPMI
// command names of the BMC log.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/devices/uart_16550.h"
#include "sim/machine/machine.h"
#include "sim/pei/ipmi_names.h"
#include "sim/report/serial_log.h"

namespace {

using nlohmann::json;

// Builds a boot record with just the keys these tests need; debug is passed whole so that a boot
// can lack its serial keys.
json Boot(unsigned index, const char *kind, const char *detail, uint64_t ns, json debug) {
  return {{"index", index},
          {"end", {{"kind", kind}, {"detail", detail}}},
          {"virtual_time_ns", ns},
          {"debug", debug}};
}

// The three boots cover a last line without a line end, a console that stayed empty, and a debug
// object with no serial keys at all. Each line of boot 0 has one start time.
const json kReport = {{"boots",
                       {Boot(0, "reset", "0x06 written to port 0xCF9", 1500000000,
                             {{"serial_console", "first\r\nsecond\r\nunfinished"},
                              {"serial_line_start_ns", {1000, 1234567890, 1400000000}}}),
                        Boot(1, "completed", "", 2000,
                             {{"serial_console", ""}, {"serial_line_start_ns", json::array()}}),
                        Boot(2, "halt", "code 0x00070003", 3000, json::object())}}};

TEST(SerialLogTest, PlainLogIsTheBytesBootAfterBoot) {
  EXPECT_EQ(sim::SerialLog(kReport, false), "first\r\nsecond\r\nunfinished");
}

// Times are cut to microseconds, not rounded: 1234567890 ns prints as 1.234567. The unfinished
// line gets a "\n" so that the next separator starts on its own line, and an empty detail leaves
// out the parentheses.
TEST(SerialLogTest, TimestampsAndSeparators) {
  EXPECT_EQ(sim::SerialLog(kReport, true),
            "==== boot 0: ended by reset (0x06 written to port 0xCF9) after 1.500000 s ====\n"
            "[    0.000001] first\r\n"
            "[    1.234567] second\r\n"
            "[    1.400000] unfinished\n"
            "==== boot 1: completed after 0.000002 s ====\n"
            "==== boot 2: ended by halt (code 0x00070003) after 0.000003 s ====\n");
}

TEST(SerialLogTest, UartKeepsTheTimeEachLineBegan) {
  sim::Machine machine;
  sim::Uart16550 uart({});
  uart.AttachPorts(machine, 0x3F8);
  std::vector<uint64_t> sent;
  for (char c : std::string("ab\ncd\n\ne")) {
    // The clock moves before each write, so no two bytes share a time and each expected entry
    // points to one byte.
    machine.AdvanceNs(100);
    machine.IoWrite(0x3F8, 1, static_cast<uint8_t>(c));
    sent.push_back(machine.NowNs());
  }
  // Lines begin with "a", "c", the empty line's "\n" and "e".
  EXPECT_EQ(uart.LineStartNs(), (std::vector<uint64_t>{sent[0], sent[3], sent[6], sent[7]}));
}

// An odd network function is the response to the even one below it, so 0x07 shares the name of
// 0x06. Commands are looked up together with their function: 0x52 has a name under 0x06 and none
// under 0x00. Unknown numbers give an empty string.
TEST(IpmiNamesTest, NetworkFunctionsAndCommands) {
  EXPECT_EQ(sim::IpmiNetFnName(0x06), "App");
  EXPECT_EQ(sim::IpmiNetFnName(0x07), "App");
  EXPECT_EQ(sim::IpmiNetFnName(0x0A), "Storage");
  EXPECT_EQ(sim::IpmiNetFnName(0x30), "OEM");
  EXPECT_EQ(sim::IpmiNetFnName(0x1E), "");
  EXPECT_EQ(sim::IpmiCommandName(0x06, 0x52), "Master Write-Read");
  EXPECT_EQ(sim::IpmiCommandName(0x06, 0x01), "Get Device ID");
  EXPECT_EQ(sim::IpmiCommandName(0x0A, 0x40), "Get SEL Info");
  EXPECT_EQ(sim::IpmiCommandName(0x00, 0x52), "");
}

}  // namespace
