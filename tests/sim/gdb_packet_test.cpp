// The framing of gdb's remote protocol: what a stream of bytes from gdb makes up, however it
// arrives, and the replies written back.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "sim/io/gdb_packet.h"

namespace {

using sim::GdbEvent;

// Each event as text: "packet:<payload>", "ack", "nack", "interrupt", "malformed:<detail>".
std::vector<std::string> EventsOf(const std::string &bytes, size_t piece) {
  // One reader serves the whole stream, as it has to keep a half-received packet from one piece to
  // the next.
  sim::GdbPacketReader reader;
  std::vector<std::string> out;
  // The piece size must not be 0, or the loop would never advance. The last piece may be shorter,
  // as substr stops at the end.
  for (size_t at = 0; at < bytes.size(); at += piece) {
    reader.Feed(std::string_view(bytes).substr(at, piece));
    // Takes out all that is ready before feeding more: "$g#00$g#67" in one piece gives two events.
    while (auto e = reader.Next()) {
      switch (e->kind) {
        case GdbEvent::kPacket:
          out.push_back("packet:" + e->payload);
          break;
        case GdbEvent::kAck:
          out.push_back("ack");
          break;
        case GdbEvent::kNack:
          out.push_back("nack");
          break;
        case GdbEvent::kInterrupt:
          out.push_back("interrupt");
          break;
        case GdbEvent::kMalformed:
          out.push_back("malformed:" + e->detail);
          break;
      }
    }
  }
  return out;
}

TEST(GdbPackets, StreamsFromGdbInAnyPieces) {
  struct Case {
    const char *name;
    std::string bytes;
    std::vector<std::string> events;
  };
  // The checksum covers the bytes as sent, before unescaping: "X1000,1:}" and 0x03 sum to 0x230,
  // hence 30. The escaped byte is 0x03 ^ 0x20 = 0x23, a '#'. Inside a packet 0x03 is data; between
  // packets it is an interrupt.
  const Case cases[] = {
      {"a query", "+$qSupported:multiprocess+#c6", {"ack", "packet:qSupported:multiprocess+"}},
      {"an escaped byte", "$X1000,1:}\x03#30", {"packet:X1000,1:#"}},
      {"an interrupt between packets", "\x03$?#3f-", {"interrupt", "packet:?", "nack"}},
      {"a wrong checksum", "$g#00$g#67", {"malformed:checksum 00, the bytes sum to 67", "packet:g"}},
      {"a checksum that is no hex", "$g#6z", {"malformed:the checksum's second digit is 0x7A, not hex"}},
      {"a packet cut short by another", "$m10$g#67",
       {"malformed:a packet ended before its '#'", "packet:g"}},
      {"an escape of nothing", "$}#7d", {"malformed:'}' escapes nothing before '#'"}},
      {"line noise between packets", "xyz\n$g#67", {"packet:g"}},
      {"a packet far too long", "$" + std::string(20000, 'a') + "#00$g#67",
       {"malformed:longer than 16384 bytes", "packet:g"}},
  };
  for (const Case &c : cases) {
    for (size_t piece : {size_t{1}, size_t{3}, c.bytes.size()}) {
      SCOPED_TRACE(std::string(c.name) + ", in pieces of " + std::to_string(piece));
      EXPECT_EQ(EventsOf(c.bytes, piece), c.events);
    }
  }
}

TEST(GdbPackets, RepliesAreEscapedAndReadBackWhole) {
  EXPECT_EQ(sim::GdbPacket("OK"), "$OK#9a");
  EXPECT_EQ(sim::GdbPacket(""), "$#00");
  // Holds the four characters that cannot stand bare in a reply: '$', '#', '}' and '*'.
  std::string awkward = "a$b#c}d*e";
  std::string written = sim::GdbPacket(awkward);
  // The search skips the opening '$'. A second one would look like the start of another packet.
  EXPECT_EQ(written.find('$', 1), std::string::npos);
  EXPECT_EQ(EventsOf(written, 2), (std::vector<std::string>{"packet:" + awkward}));
}

}  // namespace
