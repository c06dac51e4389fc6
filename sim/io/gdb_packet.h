// The framing of gdb's remote serial protocol, as a stub reads it from gdb and writes its replies:
// "$payload#cc", the checksum cc being the sum of the payload's bytes modulo 256 in two hex
// digits; '}' escapes the next byte (XOR 0x20); '+' and '-' acknowledge a packet; a lone 0x03 asks
// the target to stop. What gdb sends is outside input: the reader takes any bytes, in any pieces,
// within a bound, and says what is wrong instead of guessing.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace sim {

struct GdbEvent {
  enum Kind {
    kPacket,     // a whole packet with a good checksum: payload holds it, unescaped
    kAck,        // '+'
    kNack,       // '-': the peer wants the last packet again
    kInterrupt,  // 0x03 between packets: stop the target
    kMalformed,  // a packet that cannot be taken: detail says why; answer with '-' (checksum)
                 // or an error packet, and go on with the next '$'
  } kind;
  std::string payload;
  std::string detail;
};

class GdbPacketReader {
 public:
  // The most payload bytes a packet may hold (the stub advertises it as PacketSize).
  static constexpr size_t kMaxPayload = 16384;

  // Takes bytes as they arrive; Next() gives what they make up, in order.
  void Feed(std::string_view bytes);
  // The next whole event, or nothing until more bytes arrive.
  std::optional<GdbEvent> Next();

 private:
  enum class State { kBetween, kPayload, kEscape, kChecksum1, kChecksum2 };
  std::optional<GdbEvent> Step(char c);
  GdbEvent Malformed(std::string detail);

  std::string pending_;
  size_t at_ = 0;
  State state_ = State::kBetween;
  std::string payload_;
  unsigned sum_ = 0;
  int checksum_high_ = 0;
  bool too_long_ = false;
};

// The value of a hex digit (either case), or -1 for any other character.
int HexDigit(char c);

// A hex number that is the whole of `text` (at most 16 digits).
std::optional<uint64_t> GdbHexNumber(std::string_view text);
// "a,b" of two hex numbers.
std::optional<std::pair<uint64_t, uint64_t>> GdbHexPair(std::string_view text);
// Hex pairs to bytes; nullopt when the text is not whole pairs of hex digits.
std::optional<std::vector<uint8_t>> GdbHexBytes(std::string_view hex);
// Bytes as hex pairs (qRcmd's output, memory).
std::string GdbHexOf(std::string_view bytes);

// gdb's error replies: a malformed packet, memory that cannot be read or written.
inline constexpr const char *kGdbBadPacket = "E01";
inline constexpr const char *kGdbBadMemory = "E14";

// A reply packet: the payload escaped where it must be ('$', '#', '}', '*') and the checksum
// appended.
std::string GdbPacket(std::string_view payload);

}  // namespace sim
