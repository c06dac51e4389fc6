// What gdb sends a stub: any bytes, in pieces of any size. The reader never crashes or grows past
// one packet's bound; every packet it gives is within the bound, and written back as a reply it
// reads as the same single packet.
//
// Input: one byte, the size of the pieces (1..256), then the stream.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "sim/io/gdb_packet.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  if (size < 1) return 0;
  size_t piece = size_t{data[0]} + 1;
  std::string_view stream(reinterpret_cast<const char *>(data + 1), size - 1);
  sim::GdbPacketReader reader;
  for (size_t at = 0; at < stream.size(); at += piece) {
    reader.Feed(stream.substr(at, piece));
    while (auto event = reader.Next()) {
      if (event->kind != sim::GdbEvent::kPacket) continue;
      if (event->payload.size() > sim::GdbPacketReader::kMaxPayload) std::abort();
      sim::GdbPacketReader again;
      again.Feed(sim::GdbPacket(event->payload));
      auto back = again.Next();
      if (!back || back->kind != sim::GdbEvent::kPacket || back->payload != event->payload ||
          again.Next())
        std::abort();
    }
  }
  return 0;
}
