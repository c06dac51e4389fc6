// Board-file sections of the HOB list, the other module's heap-buffer list and the halt probe.
#include "sim/boardfile/hob_halt_sections.h"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <cstdio>

#include "sim/boardfile/board_toml.h"
#include "sim/machine/guid_names.h"

namespace sim {

namespace {

// A name that GuidByName knows wins; other text must have the written GUID form. Eleven
// conversions alone are not enough: in a 36-character text ending in "0g" the last %2x takes just
// the "0", and %n then reports 35, so the text is refused. No return follows Fail at the end, so
// the function counts on Fail not coming back.
EFI_GUID ParseGuid(TomlSection &s, const std::string &key) {
  std::string text = s.String(key, "");
  if (auto known = GuidByName(text)) return *known;
  EFI_GUID g{};
  unsigned d[11];
  int used = 0;
  if (text.size() == 36 &&
      std::sscanf(text.c_str(), "%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x%n", &d[0], &d[1], &d[2],
                  &d[3], &d[4], &d[5], &d[6], &d[7], &d[8], &d[9], &d[10], &used) == 11 &&
      used == 36) {
    g.Data1 = d[0];
    g.Data2 = static_cast<uint16_t>(d[1]);
    g.Data3 = static_cast<uint16_t>(d[2]);
    for (int i = 0; i < 8; ++i) g.Data4[i] = static_cast<uint8_t>(d[3 + i]);
    return g;
  }
  s.Fail(key, fmt::format("\"{}\" is neither a known name nor a GUID", text));
}

// Little-endian values at offsets of the data: u8 = { 0x0A = 1 }, u16 = { 0x06 = 256 }, ...
void ApplyFields(TomlSection &s, const std::string &key, unsigned bytes,
                 std::vector<uint8_t> &data) {
  TomlSection fields = s.Table(key);
  // Eight bytes are a case of their own because shifting a 64-bit one by 64 is undefined; two
  // bytes give 65535.
  uint64_t max = bytes == 8 ? UINT64_MAX : (1ull << (bytes * 8)) - 1;
  for (const auto &[offset, offset_text] : fields.NumberKeys("offsets", 0xFFFF)) {
    // The whole value must fit, not just its first byte: in 8 bytes of data a u32 at offset 4 is
    // accepted, while one at 6 would end at 10 and fails.
    if (offset + bytes > data.size())
      fields.Fail(offset_text, fmt::format("lies past the buffer's {} bytes of data", data.size()));
    uint64_t value = fields.Integer(offset_text, 0, max);
    // The low byte goes first: 256 as a u16 at offset 6 stores 0 at 6 and 1 at 7.
    for (unsigned i = 0; i < bytes; ++i) data[offset + i] = static_cast<uint8_t>(value >> (8 * i));
  }
}

HeapBufferHob ParseHeapBuffer(TomlSection &s) {
  HeapBufferHob hob;
  hob.id = static_cast<uint32_t>(s.Integer("id", 0, 0xFFFFFFFF));
  hob.kind = static_cast<uint8_t>(s.Integer("kind", hob.kind, 0xFF));
  hob.state = static_cast<uint8_t>(s.Integer("state", hob.state, 0xFF));
  hob.data = s.Bytes("data");
  size_t size = s.Integer("size", hob.data.size(), kMaxHeapBufferHobData);
  if (hob.data.size() > kMaxHeapBufferHobData) s.Fail("data", "too large for one HOB");
  if (size < hob.data.size()) s.Fail("size", "is smaller than the data given");
  // Padding comes before the fields because ApplyFields checks offsets against the current length.
  // The fields then go in from narrow to wide, so where two overlap the wider one stays.
  hob.data.resize(size, 0);
  ApplyFields(s, "u8", 1, hob.data);
  ApplyFields(s, "u16", 2, hob.data);
  ApplyFields(s, "u32", 4, hob.data);
  ApplyFields(s, "u64", 8, hob.data);
  std::string damage = s.String("damage", "none");
  auto parsed = HobDamageByName(damage);
  if (!parsed)
    s.Fail("damage", fmt::format("unknown damage \"{}\" (one of: {})", damage,
                                 fmt::join(HobDamageNames(), ", ")));
  hob.damage = *parsed;
  hob.beyond_end = s.Bool("beyond_end", false);
  s.RejectUnknownKeys();
  return hob;
}

OtherHob ParseOtherHob(TomlSection &s) {
  OtherHob hob;
  hob.type = static_cast<uint16_t>(s.Integer("type", hob.type, 0xFFFF));
  // The handoff HOB and the end marker are switched by flags of [hob], so neither can be listed as
  // an entry here.
  if (hob.type == EFI_HOB_TYPE_HANDOFF) s.Fail("type", "the handoff HOB is [hob] handoff");
  if (hob.type == EFI_HOB_TYPE_END_OF_HOB_LIST)
    s.Fail("type", "the end marker is [hob] end_marker");
  if (hob.type == EFI_HOB_TYPE_GUID_EXTENSION) {
    if (!s.Has("guid")) s.Fail("guid", "a GUID extension HOB needs its name");
    hob.name = ParseGuid(s, "guid");
  }
  hob.data = s.Bytes("data");
  s.RejectUnknownKeys();
  return hob;
}

}  // namespace

// Values already in the configuration serve as the fallbacks of the three flags, while the buffers
// and other HOBs are appended to what the lists hold.
void ParseHobSection(TomlSection &s, BoardConfig &c) {
  c.hobs.present = s.Bool("present", c.hobs.present);
  c.hobs.handoff = s.Bool("handoff", c.hobs.handoff);
  c.hobs.end_marker = s.Bool("end_marker", c.hobs.end_marker);
  for (auto &t : s.Tables("heap_buffer")) c.hobs.heap_buffers.push_back(ParseHeapBuffer(t));
  for (auto &t : s.Tables("other")) c.hobs.others.push_back(ParseOtherHob(t));
}

void ParseHeapBufferListSection(TomlSection &s, BoardConfig &c) {
  c.heap_buffer_list.preinstalled = s.Bool("preinstalled", c.heap_buffer_list.preinstalled);
  for (auto &t : s.Tables("buffer")) c.heap_buffer_list.buffers.push_back(ParseHeapBuffer(t));
}

void ParseHaltSection(TomlSection &s, BoardConfig &c) {
  // Without a probe key the answer already configured is kept, passed through its text form.
  std::string current = c.halt_probe == HaltProbeAnswer::kHalt ? "halt" : "continue";
  std::string probe = s.String("probe", current);
  if (probe == "continue")
    c.halt_probe = HaltProbeAnswer::kContinue;
  else if (probe == "halt")
    c.halt_probe = HaltProbeAnswer::kHalt;
  else
    s.Fail("probe", fmt::format("\"{}\" is neither \"continue\" nor \"halt\"", probe));
}

}  // namespace sim
