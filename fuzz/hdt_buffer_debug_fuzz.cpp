// The HDT channel of the debug build over a fuzzed HDT buffer, handed over from an earlier phase
// in a heap-buffer HOB of a fuzzed size: the heap step copies it into a pool node of exactly
// that size, with poisoned memory behind it. The channel then takes messages, through the
// dispatcher and directly.
//
// The buffer counts as found exactly when DR3 is set, its size holds the settings and the text
// area its capacity announces, and its signature is right. The channel writes nothing of the
// buffer but FillCount and the text area, and nothing at all of a buffer it does not use; every
// trap hands over either the whole text area or a message; FillCount ends within the capacity
// once a byte was collected.
//
// Input: options byte (bit 0: DR3 zero; bit 1: right signature; bit 2: size right for the
// capacity; bit 3: output on; bit 4: accumulate), size word (used when bit 2 is clear, below
// 0x280), capacity byte, fill count word, filter qword, then messages to the end: a kind byte
// (bit 0: through the dispatcher), a length byte and the text.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string>
#include <vector>

#include "common/byte_fields.h"
#include "diagnostics/debug_channels.h"
#include "diagnostics/debug_print.h"
#include "fuzz_support.h"
#include "heap/heap_buffers.h"
#include "sim/devices/hdt_debugger.h"
#include "support/debug_output_helpers.h"

namespace {

constexpr size_t kTextArea = 0x201;
constexpr size_t kMaxSize = 0x280;
constexpr uint32_t kSignature = 0xDB1099CC;

void Put16(std::vector<uint8_t> &data, size_t at, uint16_t value) {
  if (at + 2 <= data.size()) std::memcpy(data.data() + at, &value, 2);
}

struct Message {
  bool dispatched;
  std::string text;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size) {
  fuzz::Input in(data, size);
  uint8_t options = in.Byte();
  uint16_t fuzzedSize = in.Word() % kMaxSize;
  uint16_t capacity = in.Byte();
  uint16_t fillCount = in.Word();
  uint64_t filter = in.Qword();
  bool dr3 = (options & 1) == 0;

  size_t bufferSize = (options & 4) != 0 ? kTextArea + capacity : fuzzedSize;
  std::vector<uint8_t> buffer(bufferSize, 0xA5);
  uint32_t signature = (options & 2) != 0 ? kSignature : kSignature ^ 1;
  if (bufferSize > 0) std::memcpy(buffer.data(), &signature, std::min<size_t>(4, bufferSize));
  Put16(buffer, 0x06, capacity);
  Put16(buffer, 0x08, fillCount);
  if (bufferSize > 0x0A) buffer[0x0A] = (options & 8) != 0 ? 1 : 0;
  if (bufferSize > 0x12) buffer[0x12] = (options & 16) != 0 ? 1 : 0;
  if (bufferSize >= 0x20) std::memcpy(buffer.data() + 0x18, &filter, 8);

  std::vector<Message> messages;
  while (in.Left() > 0 && messages.size() < 8) {
    uint8_t kind = in.Byte();
    std::vector<uint8_t> text = in.Bytes(in.Byte());
    messages.push_back({(kind & 1) != 0, std::string(text.begin(), text.end())});
  }

  sim::BoardConfig config;
  config.hobs.heap_buffers = {{kHdtBufferId, 0, 1, 0, buffer}};
  fuzz::Board board(config);
  sim::Boot &boot = board.boot();
  boot.machine.Cpu().dr3 = dr3 ? 0x1000 : 0;
  test::UseServiceTables(boot);

  UINT8 *found = nullptr;
  BOOLEAN any = FALSE;
  HEAP_BUFFER_LOCATE_REQUEST request = {kHdtBufferId, 0, NULL};
  sim::BootEnd end = board.Firmware([&] {
    SetUpHeapBufferList();
    DebugPrintInit();
    LocateHeapBuffer(&request, NULL);
    any = HdtFindBuffer(&found);
    for (const Message &m : messages) {
      if (m.dispatched)
        DebugPrint(filter, "%a", m.text.c_str());
      else
        gHdtChannel.Write(m.text.data(), m.text.size());
    }
  });
  fuzz::Check(end.kind == sim::BootEnd::kCompleted, "the channel ended the boot");
  fuzz::Check(request.Data != nullptr && request.DataSize == bufferSize,
              "the HDT buffer was not handed over whole");

  bool sound =
      dr3 && bufferSize >= kTextArea && bufferSize - kTextArea >= capacity && (options & 2) != 0;
  fuzz::Check((any != FALSE) == sound, "the buffer found or missed against its size and fields");
  fuzz::Check(any == FALSE || found == request.Data, "a buffer found elsewhere than handed over");

  // Nothing of the buffer changed but what the channel owns, and nothing at all of one unused.
  const uint8_t *now = static_cast<const uint8_t *>(request.Data);
  for (size_t i = 0; i < bufferSize; ++i) {
    bool owned = sound && ((i >= 0x08 && i < 0x0A) || (i >= kTextArea && i < kTextArea + capacity));
    fuzz::Check(owned || now[i] == buffer[i],
                "the channel wrote a byte of the buffer it does not own");
  }

  bool collecting = sound && buffer[0x0A] == 1 && buffer[0x12] == 1 && capacity > 0;
  const std::vector<sim::HdtDebugger::Trap> &traps = boot.hdt->Traps();
  uint32_t textArea = static_cast<uint32_t>(reinterpret_cast<uintptr_t>(now) + kTextArea);
  for (const auto &trap : traps) {
    bool wholeArea = collecting && trap.address == textArea && trap.count == capacity;
    bool aMessage = std::any_of(messages.begin(), messages.end(), [&](const Message &m) {
      return trap.count <= m.text.size() && trap.text == m.text.substr(0, trap.count);
    });
    fuzz::Check(wholeArea || aMessage, "a trap of neither the text area nor a message");
  }
  // A dispatched message ends at its first zero byte and reaches the channel when its level
  // shares a bit with the buffer's filter, the same value here.
  bool collected = std::any_of(messages.begin(), messages.end(), [&](const Message &m) {
    return m.dispatched ? std::strlen(m.text.c_str()) != 0 && filter != 0 : !m.text.empty();
  });
  if (collecting && collected)
    fuzz::Check(ReadLe16(now + 0x08) <= capacity, "FillCount past the capacity");
  return 0;
}
