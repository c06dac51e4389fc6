/*
 * Turns a byte stream into gdb protocol events, and builds and parses the texts that packets
 * carry. Feed queues bytes and Next runs them one at a time through the state machine in Step
 * until an event comes out. The parse state lives in members, so a packet may be split anywhere
 * between Feed calls. The helpers at the end keep no state and report bad text as nullopt.
 */
#include "sim/io/gdb_packet.h"

#include <fmt/format.h>

#include <charconv>

#include "sim/io/hex_text.h"

namespace sim {

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

void GdbPacketReader::Feed(std::string_view bytes) {
  // What was read already is dropped before more is kept: the buffer holds one packet at most.
  pending_.erase(0, at_);
  at_ = 0;
  pending_.append(bytes);
}

std::optional<GdbEvent> GdbPacketReader::Next() {
  // at_ moves past the byte before Step sees it, so the call after an event resumes with the
  // following byte.
  while (at_ < pending_.size())
    if (auto event = Step(pending_[at_++])) return event;
  return std::nullopt;
}

// Going back to kBetween means that whatever is left of the bad packet is read as bytes between
// packets.
GdbEvent GdbPacketReader::Malformed(std::string detail) {
  state_ = State::kBetween;
  payload_.clear();
  too_long_ = false;
  return {GdbEvent::kMalformed, "", std::move(detail)};
}

std::optional<GdbEvent> GdbPacketReader::Step(char c) {
  switch (state_) {
    case State::kBetween:
      if (c == '$') {
        state_ = State::kPayload;
        payload_.clear();
        sum_ = 0;
        too_long_ = false;
      } else if (c == '+') {
        return GdbEvent{GdbEvent::kAck, "", ""};
      } else if (c == '-') {
        return GdbEvent{GdbEvent::kNack, "", ""};
      } else if (c == '\x03') {
        return GdbEvent{GdbEvent::kInterrupt, "", ""};
      }
      // Anything else between packets is line noise, skipped as gdb's own stubs do.
      return std::nullopt;
    case State::kPayload:
    case State::kEscape:
      if (c == '$') {
        // A packet cut short by the start of another: say so, and read the new one.
        GdbEvent e = Malformed("a packet ended before its '#'");
        // Malformed has just set kBetween, so the new packet's state must be set after it. It does
        // not reset sum_ either.
        state_ = State::kPayload;
        sum_ = 0;
        return e;
      }
      if (c == '#') {
        if (state_ == State::kEscape) return Malformed("'}' escapes nothing before '#'");
        state_ = State::kChecksum1;
        return std::nullopt;
      }
      // The sum covers the bytes as sent, so the '}' and the escaped byte are added before the
      // XOR.
      sum_ = (sum_ + static_cast<unsigned char>(c)) & 0xFF;
      // An oversized packet is still read to its checksum, but its excess bytes are dropped, which
      // bounds payload_. The limit counts unescaped bytes.
      if (payload_.size() >= kMaxPayload) {
        too_long_ = true;
      } else if (state_ == State::kEscape) {
        payload_ += static_cast<char>(c ^ 0x20);
      } else if (c != '}') {
        payload_ += c;
      }
      // Only a '}' met in kPayload opens an escape. In "}]" the second byte, 0x5D, becomes 0x7D, a
      // literal '}', and the state returns to kPayload.
      state_ = state_ == State::kPayload && c == '}' ? State::kEscape : State::kPayload;
      return std::nullopt;
    case State::kChecksum1:
      checksum_high_ = HexDigit(c);
      if (checksum_high_ < 0)
        return Malformed(fmt::format("the checksum's first digit is 0x{:02X}, not hex",
                                     static_cast<unsigned char>(c)));
      state_ = State::kChecksum2;
      return std::nullopt;
    case State::kChecksum2: {
      int low = HexDigit(c);
      if (low < 0)
        return Malformed(fmt::format("the checksum's second digit is 0x{:02X}, not hex",
                                     static_cast<unsigned char>(c)));
      unsigned checksum = static_cast<unsigned>(checksum_high_ * 16 + low);
      // Tested before the checksum, so a packet that fails both is reported as too long.
      if (too_long_)
        return Malformed(fmt::format("longer than {} bytes", kMaxPayload));
      if (checksum != sum_)
        return Malformed(fmt::format("checksum {:02x}, the bytes sum to {:02x}", checksum, sum_));
      state_ = State::kBetween;
      GdbEvent packet{GdbEvent::kPacket, std::move(payload_), ""};
      payload_.clear();
      return packet;
    }
  }
  return std::nullopt;
}

std::string GdbPacket(std::string_view payload) {
  std::string out = "$";
  unsigned sum = 0;
  auto put = [&](char c) {
    out += c;
    sum = (sum + static_cast<unsigned char>(c)) & 0xFF;
  };
  for (char c : payload) {
    // '*' is escaped too because gdb reads a bare one in a reply as run-length encoding. The
    // payload "OK" needs no escapes and sums to 0x4F + 0x4B = 0x9A, giving "$OK#9a".
    if (c == '$' || c == '#' || c == '}' || c == '*') {
      put('}');
      put(static_cast<char>(c ^ 0x20));
    } else {
      put(c);
    }
  }
  return out + fmt::format("#{:02x}", sum);
}

std::optional<uint64_t> GdbHexNumber(std::string_view text) {
  uint64_t value = 0;
  if (text.empty() || text.size() > 16) return std::nullopt;
  auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value, 16);
  // from_chars stops quietly at the first character that is not a hex digit, so the end is
  // compared as well: "12g" and "0x10" are both refused.
  if (error != std::errc{} || end != text.data() + text.size()) return std::nullopt;
  return value;
}

std::optional<std::pair<uint64_t, uint64_t>> GdbHexPair(std::string_view text) {
  // Splits at the first comma: "1000,4" gives 4096 and 4, while "1,2,3" fails because "2,3" is no
  // number.
  size_t comma = text.find(',');
  if (comma == std::string_view::npos) return std::nullopt;
  auto first = GdbHexNumber(text.substr(0, comma));
  auto second = GdbHexNumber(text.substr(comma + 1));
  if (!first || !second) return std::nullopt;
  return std::pair{*first, *second};
}

std::optional<std::vector<uint8_t>> GdbHexBytes(std::string_view hex) {
  // An odd length is refused, which also keeps hex[i + 1] in range. Empty text is valid and gives
  // an empty vector.
  if (hex.size() % 2) return std::nullopt;
  std::vector<uint8_t> bytes;
  bytes.reserve(hex.size() / 2);
  for (size_t i = 0; i < hex.size(); i += 2) {
    int high = HexDigit(hex[i]), low = HexDigit(hex[i + 1]);
    if (high < 0 || low < 0) return std::nullopt;
    bytes.push_back(static_cast<uint8_t>(high << 4 | low));
  }
  return bytes;
}

std::string GdbHexOf(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size() * 2);
  // The unsigned char matters: a negative char would widen to 64 bits with its sign and print 16
  // digits instead of two.
  for (unsigned char c : bytes) AppendHex(out, c, 2, false);
  return out;
}

}  // namespace sim
