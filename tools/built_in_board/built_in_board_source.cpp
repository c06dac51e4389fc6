// Writes the built-in board as C++: the BoardConfig that the board-file reader builds from the
// board text compiled into it (boards/default.toml), as one object, so that a run of the built-in
// board neither parses TOML nor builds the board at start-up. Run by the build:
//
//   built_in_board_source built_in_board.cpp
//
// Every member of the board is written out; the test of the built-in board compares the object
// the written source makes with what the reader builds, so a member left out here fails it.
#include <fmt/format.h>

#include <array>
#include <cstdio>
#include <exception>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <type_traits>
#include <vector>

#include "sim/boardfile/board_file.h"
#include "sim/io/output_file.h"

namespace {

using namespace sim;

// ---- The members of each part of a board, in the order they are declared ----

template <typename F>
void Members(const BoardConfig::Setup &v, F f) {
  // Each overload hands f a member's name and its value. The name is pasted into the written C++
  // as it stands, so it must match the member's spelling exactly. f sees a different type at
  // nearly every call, so it has to be generic. Where a part ends up in a braced initialiser the
  // order counts too, because C++20 refuses designators that are out of declaration order.
  f("present", v.present), f("size", v.size), f("option_byte", v.option_byte);
}
template <typename F>
void Members(const BoardConfig::Cpu &v, F f) {
  f("pstate", v.pstate), f("fid", v.fid), f("did", v.did), f("msrs", v.msrs);
}
template <typename F>
void Members(const BoardConfig::ConnectNotify &v, F f) {
  f("before_driver", v.before_driver), f("after_driver", v.after_driver);
}
template <typename F>
void Members(const CallFault &v, F f) {
  f("service", v.service), f("call", v.call), f("from_on", v.from_on), f("status", v.status),
      f("null_interface", v.null_interface);
}
template <typename F>
void Members(const Faults::Seen &v, F f) {
  f("service", v.service), f("call", v.call);
}
template <typename F>
void Members(const Faults::Fired &v, F f) {
  f("service", v.service), f("call", v.call), f("status", v.status),
      f("null_interface", v.null_interface);
}
template <typename F>
void Members(const Faults &v, F f) {
  f("service_status", v.service_status), f("calls", v.calls), f("hidden", v.hidden),
      f("refuse_install", v.refuse_install), f("fail_pool_call", v.fail_pool_call),
      f("pool_exhausted", v.pool_exhausted), f("pool_calls", v.pool_calls), f("seen", v.seen),
      f("fired", v.fired), f("keep_seen", v.keep_seen);
}
template <typename F>
void Members(const BoardConfig::Bounds &v, F f) {
  f("max_ns", v.max_ns), f("max_steps", v.max_steps), f("max_instructions", v.max_instructions),
      f("wall_seconds", v.wall_seconds);
}
template <typename F>
void Members(const PcieRootComplexDescription &v, F f) {
  f("index", v.index), f("first_bus", v.first_bus), f("last_bus", v.last_bus);
}
template <typename F>
void Members(const PcieHostBridgeDescription &v, F f) {
  f("id", v.id), f("primary", v.primary), f("secondary", v.secondary),
      f("subordinate", v.subordinate), f("bar0", v.bar0), f("bar0_64", v.bar0_64);
}
template <typename F>
void Members(const PcieCapabilityDescription &v, F f) {
  f("offset", v.offset), f("id", v.id), f("next", v.next);
}
template <typename F>
void Members(const PcieConfigBytes &v, F f) {
  f("offset", v.offset), f("data", v.data);
}
template <typename F>
void Members(const NicDescription &v, F f) {
  f("kind", v.kind), f("mac", v.mac), f("vpd", v.vpd), f("vpd_polls", v.vpd_polls),
      f("vpd_never_completes", v.vpd_never_completes), f("vpd_latency_us", v.vpd_latency_us);
}
template <typename F>
void Members(const PcieFunctionDescription &v, F f) {
  f("bus", v.bus), f("device", v.device), f("function", v.function), f("kind", v.kind),
      f("id", v.id), f("class_code", v.class_code), f("revision", v.revision),
      f("subsystem", v.subsystem), f("bar0", v.bar0), f("bar0_64", v.bar0_64), f("rom", v.rom),
      f("secondary", v.secondary), f("subordinate", v.subordinate),
      f("capabilities_pointer", v.capabilities_pointer), f("capabilities", v.capabilities),
      f("capabilities_given", v.capabilities_given), f("bytes", v.bytes), f("nic", v.nic);
}
template <typename F>
void Members(const PcieFabricDescription &v, F f) {
  f("host_bridge", v.host_bridge), f("root_complexes", v.root_complexes),
      f("functions", v.functions);
}
template <typename F>
void Members(const BoardConfig::Bmc &v, F f) {
  f("never_ready", v.never_ready), f("ready_after", v.ready_after),
      f("ready_after_ms", v.ready_after_ms), f("empty_while_not_ready", v.empty_while_not_ready),
      f("size_counts_completion_code", v.size_counts_completion_code),
      f("fail_requests", v.fail_requests);
}
template <typename F>
void Members(const BoardConfig::I2c &v, F f) {
  f("input_a", v.input_a), f("input_b", v.input_b), f("fail_read", v.fail_read),
      f("fail_write", v.fail_write), f("latency_us", v.latency_us);
}
template <typename F>
void Members(const BoardConfig::MacLists &v, F f) {
  f("fill", v.fill), f("first_length", v.first_length), f("second_length", v.second_length);
}
template <typename F>
void Members(const BoardConfig::Cmos &v, F f) {
  f("bytes", v.bytes);
}
template <typename F>
void Members(const BoardConfig::Services &v, F f) {
  f("setup_control", v.setup_control), f("smbios", v.smbios);
}
template <typename F>
void Members(const OtherHob &v, F f) {
  f("type", v.type), f("name", v.name), f("data", v.data);
}
template <typename F>
void Members(const HeapBufferHob &v, F f) {
  f("id", v.id), f("kind", v.kind), f("state", v.state), f("spare", v.spare), f("data", v.data),
      f("damage", v.damage), f("beyond_end", v.beyond_end);
}
template <typename F>
void Members(const HobListPlan &v, F f) {
  f("present", v.present), f("handoff", v.handoff), f("end_marker", v.end_marker),
      f("others", v.others), f("heap_buffers", v.heap_buffers);
}
template <typename F>
void Members(const BoardConfig::ForeignHeapBufferList &v, F f) {
  f("preinstalled", v.preinstalled), f("buffers", v.buffers);
}
template <typename F>
void Members(const BoardConfig::Uart &v, F f) {
  f("present", v.present), f("memory_mapped", v.memory_mapped), f("base", v.base),
      f("line_status", v.line_status), f("ready_after_reads", v.ready_after_reads),
      f("stuck_after_bytes", v.stuck_after_bytes);
}
template <typename F>
void Members(const BoardConfig::Redirect &v, F f) {
  f("present", v.present), f("port", v.port);
}
template <typename F>
void Members(const BoardConfig::Hdt &v, F f) {
  f("attached", v.attached), f("dr2", v.dr2), f("dr3", v.dr3);
}
template <typename F>
void Members(const BoardConfig::S3 &v, F f) {
  f("table", v.table), f("signature_valid", v.signature_valid),
      f("boundary_valid", v.boundary_valid), f("comm_buffer", v.comm_buffer),
      f("smm_communication", v.smm_communication);
}
template <typename F>
void Members(const BoardConfig &v, F f) {
  // The walk of the whole board starts here: Assign takes these in turn and goes down into each
  // one that has a Members overload of its own. A member missing from the list would not stop the
  // build; the written board would simply keep that member's default value.
  f("name", v.name), f("source", v.source), f("bases", v.bases), f("settings", v.settings),
      f("tokens", v.tokens), f("setup", v.setup), f("cpu", v.cpu),
      f("pei_ppi_order", v.pei_ppi_order), f("connect_notify", v.connect_notify),
      f("max_boots", v.max_boots), f("faults", v.faults), f("bounds", v.bounds), f("pcie", v.pcie),
      f("bmc", v.bmc), f("i2c", v.i2c), f("mac_lists", v.mac_lists), f("cmos", v.cmos),
      f("services", v.services), f("hobs", v.hobs), f("heap_buffer_list", v.heap_buffer_list),
      f("halt_probe", v.halt_probe), f("uart", v.uart), f("redirect", v.redirect), f("hdt", v.hdt),
      f("s3", v.s3);
}

// The C++ names of the enumerations a board holds.
const char *EnumName(PcieFunctionDescription::Kind) {
  // Only the type of the unnamed parameter matters, as it selects the overload. The name is fully
  // qualified because the written source sits in namespace boardsim and has no using-directive for
  // sim. An enumeration without an overload here stops Value from compiling for it.
  return "sim::PcieFunctionDescription::Kind";
}
const char *EnumName(NicDescription::Kind) {
  return "sim::NicDescription::Kind";
}
const char *EnumName(HobDamage) {
  return "sim::HobDamage";
}
const char *EnumName(HaltProbeAnswer) {
  return "sim::HaltProbeAnswer";
}

template <typename T>
concept HasMembers = requires(const T &v) {
  // Holds when some Members overload accepts a T. The empty generic lambda only stands in for f;
  // nothing is called, since a requires-expression is checked and never run. Adding an overload
  // above is therefore all it takes for Value and Assign to treat a type as a part.
  Members(v, [](const char *, const auto &) {});
};

// ---- Values as C++ ----

std::string Literal(const std::string &text) {
  std::string out = "\"";
  // Taken as unsigned char so that a byte of 0x80 or more stays positive and comes out as three
  // octal digits: 0xE9 gives \351. With a signed char it would be negative in the range tests and
  // in the format. A newline followed by the digit 1 gives \0121, read back as \012 and then 1; a
  // hex escape would have swallowed the 1.
  for (unsigned char c : text) {
    if (c == '"' || c == '\\')
      out += {'\\', static_cast<char>(c)};
    else if (c >= 0x20 && c < 0x7F)
      out += static_cast<char>(c);
    else  // octal, which ends after three digits whatever follows
      out += fmt::format("\\{:03o}", c);
  }
  return out + "\"";
}

// Declared ahead because Value and Elements call each other: a list of parts may hold further
// lists, to whatever depth the types nest.
template <typename T>
std::string Value(const T &v);

// Parts of a board one to a line (a PCIe function, a HOB), anything else side by side.
template <typename Range>
std::string Elements(const Range &range) {
  using Element = std::decay_t<decltype(*std::begin(range))>;
  const char *between = HasMembers<Element> ? ",\n      " : ", ";
  std::string out = "{";
  // A length of 1 means only the opening brace is there, so the first element gets no separator.
  // The bytes 1 and 2 give {0x1u, 0x2u}, and an empty range gives {}.
  for (const auto &e : range) out += (out.size() > 1 ? between : "") + Value(e);
  return out + "}";
}

template <typename T>
std::string Value(const T &v) {
  // The order of these branches matters. bool comes first because it also counts as an unsigned
  // integer and would be written as 0x1u. std::string and the types with members must be caught
  // before the last branch, which takes whatever is left to be a range; a string would otherwise
  // be written character by character.
  if constexpr (std::is_same_v<T, bool>) {
    return v ? "true" : "false";
  } else if constexpr (std::is_enum_v<T>) {
    // Written as a cast from the number, so enumerators need no table of names: a HobDamage of
    // value 1 becomes static_cast<sim::HobDamage>(1).
    return fmt::format("static_cast<{}>({})", EnumName(v),
                       static_cast<std::underlying_type_t<T>>(v));
  } else if constexpr (std::is_integral_v<T> && std::is_unsigned_v<T>) {
    // 255 becomes 0xffu. The suffix does not limit the width, as the compiler picks the first
    // unsigned type that holds the value. Being a constant that fits, it may also initialise a
    // narrower member inside braces without counting as narrowing.
    return fmt::format("{:#x}u", v);
  } else if constexpr (std::is_integral_v<T>) {
    return fmt::format("{}", v);
  } else if constexpr (std::is_same_v<T, std::string>) {
    return Literal(v);
  } else if constexpr (std::is_same_v<T, EFI_GUID>) {
    // Doubled braces are fmt's escape for a literal one, so the three numbers and the nested list
    // of Data4 end up inside a single outer pair.
    return fmt::format("{{{}, {}, {}, {}}}", Value(v.Data1), Value(v.Data2), Value(v.Data3),
                       Elements(v.Data4));
  } else if constexpr (HasMembers<T>) {
    std::string out = "{";
    // Builds a designated initialiser, for example {.offset = 0x40u, .id = 0x1u, .next = 0x0u} for
    // three unsigned members. This compiles only for aggregates, so a part held in a container or
    // an optional, which always comes through here, must be one.
    Members(v, [&](const char *name, const auto &member) {
      out += fmt::format("{}.{} = {}", out.size() > 1 ? ", " : "", name, Value(member));
    });
    return out + "}";
  } else if constexpr (requires { v.has_value(); }) {
    // An optional with a value of 5 gives {0x5u}, an empty one {}. Assigning {} to a std::optional
    // leaves it empty, so the two states stay distinct in the written source.
    return v ? "{" + Value(*v) + "}" : "{}";
  } else if constexpr (requires { v.begin()->second; }) {
    // Chosen for containers whose elements are pairs. The test with begin() is never evaluated, so
    // an empty map is fine and gives {}. Each entry becomes its own braced pair: key 4 with value
    // 1 gives {{0x4u, 0x1u}}.
    std::string out = "{";
    for (const auto &[key, value] : v)
      out += fmt::format("{}{{{}, {}}}", out.size() > 1 ? ", " : "", Value(key), Value(value));
    return out + "}";
  } else {
    return Elements(v);
  }
}

// Assignments of every member of v, part by part, to the object at path: the parts of a board
// that are not aggregates (the faults) cannot be written as one initialiser.
template <typename T>
void Assign(std::string &out, const std::string &path, const T &v) {
  // The path grows with each level, from board to board.cpu to board.cpu.pstate, and the recursion
  // ends at the first type without a Members overload. A container or an optional of parts is such
  // an end: it is written whole, in one statement, through Value.
  if constexpr (HasMembers<T>) {
    Members(v,
            [&](const char *name, const auto &member) { Assign(out, path + "." + name, member); });
  } else {
    out += fmt::format("  {} = {};\n", path, Value(v));
  }
}

std::string Source(const BoardConfig &board) {
  std::string out =
      "// Written by built_in_board_source: the built-in board as the board-file reader builds\n"
      "// it. Not to be edited: the build writes it again whenever the board or the reader "
      "changes.\n"
      "#include \"tools/built_in_board/built_in_board.h\"\n\n"
      "namespace boardsim {\n\n"
      "namespace {\n\n"
      "sim::BoardConfig Make() {\n"
      "  sim::BoardConfig board;\n";
  // The path must be the name of the local variable declared in the text just above, since every
  // assignment written starts with it.
  Assign(out, "board", board);
  // The static local is built on the first call and shared by later ones, so the assignments run
  // once per process and the returned reference stays valid until static objects are destroyed at
  // exit.
  out +=
      "  return board;\n"
      "}\n\n"
      "}  // namespace\n\n"
      "const sim::BoardConfig &BuiltInBoard() {\n"
      "  static const sim::BoardConfig board = Make();\n"
      "  return board;\n"
      "}\n\n"
      "}  // namespace boardsim\n";
  return out;
}

}  // namespace

int main(int argc, char **argv) {
  // Wrong usage returns 2 and a failure while reading or writing returns 1, so a build step that
  // checks the status stops in both cases.
  if (argc != 2) {
    std::fprintf(stderr, "usage: built_in_board_source OUTPUT.cpp\n");
    return 2;
  }
  try {
    // The arguments are evaluated before the call, so the board is parsed and the whole text made
    // before WriteOutputFile starts. A board that the reader refuses by throwing never gets as far
    // as the output file.
    WriteOutputFile(argv[1], Source(ParseBoardText(DefaultBoardText(), kDefaultBoardSource)));
  } catch (const std::exception &e) {
    std::fprintf(stderr, "built_in_board_source: %s\n", e.what());
    return 1;
  }
  return 0;
}
