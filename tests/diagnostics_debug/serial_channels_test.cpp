// The port-redirect, serial and fixed COM channels against the virtual UART and port capture.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>

#include "diagnostics/debug_channels.h"
#include "sim/devices/redirect_capture.h"
#include "sim/devices/uart_16550.h"
#include "support/board_fixture.h"

namespace {

using sim::Uart16550;

// Drives the serial, fixed COM and port-redirect channels against simulated devices and checks the
// bytes received, the order of register accesses and the number of status polls. UartAt() builds a
// board whose only UART has the wanted line-status behaviour, the channel code runs inside
// Firmware(), and the results are read from the device and the hardware trace. Each test uses a
// returned UART only until its next UartAt() call, which builds another board.
class ChannelTest : public test::BoardTest {
 protected:
  // Replaces the board's UART with one of the given line-status behaviour.
  Uart16550 &UartAt(uint64_t base, bool memory_mapped, Uart16550::Settings settings = {}) {
    // Must be set before NewBoot() builds the board, or the standard UART would be present beside
    // the one added here.
    config.uart.present = false;
    auto &uart = NewBoot().Add<Uart16550>(settings);
    if (memory_mapped)
      uart.AttachMmio(boot().machine, base);
    else
      uart.AttachPorts(boot().machine, static_cast<uint16_t>(base));
    return uart;
  }
  // Gives one letter per access, 'S' for a status read and 'T' for a transmitted byte, so that a
  // whole sequence compares as one string.
  static std::string Pattern(const std::vector<Uart16550::Access> &accesses) {
    std::string out;
    for (const auto &a : accesses) out += a.kind;
    return out;
  }
};

// The channel does not look at the byte before a line feed: text that already holds "\r\n" comes
// out as "\r\r\n".
TEST_F(ChannelTest, SerialPutsACarriageReturnBeforeEveryLineFeed) {
  struct Row {
    std::string text, received;
  };
  for (const Row &row : {Row{"A\nB", "A\r\nB"}, Row{"A\r\n", "A\r\r\n"}, Row{"\n\n", "\r\n\r\n"}}) {
    SCOPED_TRACE(row.received);
    auto &uart = UartAt(0x3F8, false);
    Firmware([&] { gSerialChannel.Write(row.text.data(), row.text.size()); });
    EXPECT_EQ(uart.Console(), row.received);
  }
}

TEST_F(ChannelTest, SerialBaseChoosesPortsUpTo0xFFFFAndMemoryAbove) {
  // 0xFFFF: transmit at port 0xFFFF, line status at port 0x0004 (the sum's low 16 bits).
  {
    auto &uart = UartAt(0x10000, true);  // must stay silent for the port-mapped base
    sim::Machine &m = boot().machine;
    m.GetTrace() = sim::Trace();
    Firmware([] { EXPECT_TRUE(SerialWriteByteAt(0xFFFF, 'p')); });
    auto io = m.GetTrace().Category("io");
    // The status read returns 0xFF, which has bit 5 set, so the first poll lets the byte out and
    // there are just two accesses.
    ASSERT_EQ(io.size(), 2u);
    EXPECT_EQ(io[0].Text(), "in8 0x0004 -> 0xFF");
    EXPECT_EQ(io[1].Text(), "out8 0xFFFF <- 0x70");
    EXPECT_TRUE(uart.Accesses().empty());
  }
  // 0x10000: status byte at 0x10014, transmit byte at 0x10000, each one 8-bit access.
  {
    auto &uart = UartAt(0x10000, true);
    boot().machine.GetTrace() = sim::Trace();
    // In memory the registers stand four bytes apart: line status is register 5, at 0x10000 + 5 *
    // 4 = 0x10014. In port space they are one apart.
    Firmware([] { EXPECT_TRUE(SerialWriteByteAt(0x10000, 'm')); });
    EXPECT_EQ(uart.Console(), "m");
    EXPECT_EQ(Pattern(uart.Accesses()), "ST");
    EXPECT_EQ(boot().machine.io_accesses, 0u);
    std::vector<std::string> mmio;
    for (const auto &e : boot().machine.GetTrace().Category("mmio")) mmio.push_back(e.Text());
    EXPECT_EQ(mmio, (std::vector<std::string>{"read8 0x10014 -> 0x60", "write8 0x10000 <- 0x6D"}));
  }
}

// Both sides of the limit: ready on read 2000, the last one allowed, still sends the byte; ready
// on read 2001 comes too late. The read count is 2000 in both cases, so only the result and the
// console tell them apart.
TEST_F(ChannelTest, SerialWaitsUpTo2000StatusReads) {
  for (uint64_t ready_at : {2000u, 2001u}) {
    SCOPED_TRACE(ready_at);
    auto &uart = UartAt(0x3F8, false, {Uart16550::LineStatus::kReadyAfterReads, ready_at, 0});
    BOOLEAN written = FALSE;
    Firmware([&] { written = SerialWriteByte('z'); });
    EXPECT_EQ(uart.LineStatusReads(), 2000u);
    EXPECT_EQ(written, ready_at == 2000 ? TRUE : FALSE);
    EXPECT_EQ(uart.Console(), ready_at == 2000 ? "z" : "");
  }
}

TEST_F(ChannelTest, SerialGoesOnAfterALostByte) {
  // The device counts status reads across bytes, so read 2500 lies beyond the first byte's 2000
  // and within the second byte's share.
  auto &uart = UartAt(0x3F8, false, {Uart16550::LineStatus::kReadyAfterReads, 2500, 0});
  Firmware([] { gSerialChannel.Write("ab", 2); });
  // 'a' gives up after 2000 reads; 'b' is ready on the 500th of its own reads.
  EXPECT_EQ(uart.Console(), "b");
  EXPECT_EQ(uart.LineStatusReads(), 2500u);
}

// The serial channel waits for the holding register (bit 5), a COM burst for the transmitter
// (bit 6), the COM drain for both.
TEST_F(ChannelTest, EachWaitLooksAtItsOwnStatusBits) {
  struct Row {
    uint8_t status;
    bool serial_written;
    uint64_t serial_reads;
    UINTN com_sent;
    uint64_t com_reads;
    uint64_t drain_reads;
  };
  // Status 0x20 has bit 5 alone: the serial byte goes out after one read, while a COM burst uses
  // up its 65535 reads. Status 0x40 has bit 6 alone and reverses this, the serial wait ending
  // after 2000 reads. Only 0x60 ends the drain at once.
  for (const Row &r : {Row{0x20, true, 1, 0, 65535, 65535}, Row{0x40, false, 2000, 3, 1, 65535},
                       Row{0x60, true, 1, 3, 1, 1}}) {
    SCOPED_TRACE(fmt::format("status 0x{:02X}", r.status));
    Uart16550::Settings ready{Uart16550::LineStatus::kAlwaysReady, 0, 0, r.status};

    auto &serial = UartAt(0x3F8, false, ready);
    BOOLEAN written = FALSE;
    Firmware([&] { written = SerialWriteByte('s'); });
    EXPECT_EQ(written != FALSE, r.serial_written);
    EXPECT_EQ(serial.LineStatusReads(), r.serial_reads);
    EXPECT_EQ(serial.Console(), r.serial_written ? "s" : "");

    // A new device for each part, so that its read count starts at zero.
    auto &com = UartAt(0x3F8, false, ready);
    UINTN sent = 99;
    Firmware([&] { sent = ComWrite("abc", 3); });
    EXPECT_EQ(sent, r.com_sent);
    EXPECT_EQ(com.LineStatusReads(), r.com_reads);
    EXPECT_EQ(com.Console(), r.com_sent ? "abc" : "");

    auto &drain = UartAt(0x3F8, false, ready);
    Firmware([&] { sent = ComWrite("abc", 0); });
    EXPECT_EQ(sent, 0u);
    EXPECT_EQ(drain.LineStatusReads(), r.drain_reads);
    EXPECT_EQ(drain.Console(), "");
  }
}

// One wait covers a whole burst: 40 bytes go out as 16 + 16 + 8 with a single status read ahead of
// each group, and no drain follows the last byte.
TEST_F(ChannelTest, ComSendsBurstsOf16AfterEachWait) {
  auto &uart = UartAt(0x3F8, false);
  std::string text(40, 'c');
  for (int i = 0; i < 40; ++i) text[i] = static_cast<char>('A' + i % 26);
  UINTN sent = 0;
  boot().machine.GetTrace() = sim::Trace();
  Firmware([&] { sent = ComWrite(text.data(), text.size()); });
  EXPECT_EQ(sent, 40u);
  EXPECT_EQ(uart.Console(), text);
  EXPECT_EQ(Pattern(uart.Accesses()),
            "S" + std::string(16, 'T') + "S" + std::string(16, 'T') + "S" + std::string(8, 'T'));
  // Plain 8-bit IN and OUT on the fixed ports.
  for (const auto &e : boot().machine.GetTrace().Category("io"))
    EXPECT_TRUE(e.Text().rfind("in8 0x03FD", 0) == 0 || e.Text().rfind("out8 0x03F8", 0) == 0)
        << e.Text();
}

// The result is 0 whether the drain completes or times out, so only the read count shows that the
// wait ran to its end.
TEST_F(ChannelTest, ComLengthZeroDrainsAndWritesNothing) {
  auto &uart = UartAt(0x3F8, false, {Uart16550::LineStatus::kNeverReady, 0, 0});
  UINTN sent = 1;
  Firmware([&] { sent = ComWrite("x", 0); });
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(uart.LineStatusReads(), 65535u);
  EXPECT_EQ(uart.Console(), "");
}

TEST_F(ChannelTest, ComTimeOutOnTheSecondWaitKeepsTheFirstBurst) {
  auto &uart = UartAt(0x3F8, false, {Uart16550::LineStatus::kAlwaysReady, 0, 16});
  std::string text(40, 'q');
  UINTN sent = 1;
  Firmware([&] { sent = ComWrite(text.data(), text.size()); });
  // A time-out returns 0 even though 16 bytes have already gone out; the result does not tell a
  // caller that part of the text was sent.
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(uart.Console(), std::string(16, 'q'));
  EXPECT_EQ(uart.LineStatusReads(), 1u + 65535u);
}

// The null check comes before the first status read, unlike length zero with valid text, which
// still polls the port.
TEST_F(ChannelTest, ComNullTextTouchesNoPort) {
  UartAt(0x3F8, false);
  UINTN sent = 1;
  Firmware([&] { sent = ComWrite(nullptr, 5); });
  EXPECT_EQ(sent, 0u);
  EXPECT_EQ(boot().machine.io_accesses, 0u);
}

// Both markers are written even for empty text, so the capture records an empty message rather
// than none.
TEST_F(ChannelTest, RedirectFramesTheBytesBetweenMarkers) {
  for (std::string text : {"", "hi"}) {
    SCOPED_TRACE(text);
    sim::Machine &m = NewBoot().machine;
    // Cleared after the board is built, so that the trace holds only the channel's own accesses.
    m.GetTrace() = sim::Trace();
    Firmware([&] { gPortRedirectChannel.Write(text.data(), text.size()); });
    std::vector<std::string> expected = {"out32 0x0080 <- 0x5F535452"};
    for (char c : text) expected.push_back(fmt::format("out8 0x0080 <- 0x{:02X}", c));
    expected.push_back("out32 0x0080 <- 0x5F454E44");
    std::vector<std::string> seen;
    for (const auto &e : m.GetTrace().Category("io")) seen.push_back(e.Text());
    EXPECT_EQ(seen, expected);
    EXPECT_EQ(boot().redirect->Messages(), std::vector<std::string>{text});
  }
}

}  // namespace
