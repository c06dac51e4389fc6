#!/usr/bin/env python3
"""Writes the seed corpora of fuzz/corpus/: a few inputs per target in each target's own input
layout (see the comment at the top of each *_fuzz.cpp; the formatters' layouts are in
format_cases.h). Run from the repository root; the board file seeds are the boards of boards/
plus a broken one. Inputs a fuzzer found worth keeping are committed beside these under their
own names; this script leaves them alone."""
import pathlib
import shutil
import struct

ROOT = pathlib.Path(__file__).resolve().parent / "corpus"


def write(target, name, data):
    d = ROOT / target
    d.mkdir(parents=True, exist_ok=True)
    (d / name).write_bytes(data)


def u8(v): return struct.pack("<B", v)
def u16(v): return struct.pack("<H", v)
def u32(v): return struct.pack("<I", v)
def u64(v): return struct.pack("<Q", v & 0xFFFFFFFFFFFFFFFF)


GUID = bytes.fromhex("4cf2397793d7d4119a3a0090273fc14d")
TIME = struct.pack("<HBBBBBBIhBB", 2023, 12, 31, 23, 59, 58, 0, 0, 0, 0, 0)


def print_engine(name, flags, size, fmt, slots, options=0, narrow=b"narrow", wide="wide"):
    body = fmt.encode("utf-16-le") if flags & 0x100 else fmt.encode()
    w = wide.encode("utf-16-le")
    data = u16(flags) + u16(size) + u8(options) + u16(len(body)) + body
    data += u8(len(narrow)) + narrow + u8(len(w) // 2) + w + GUID + TIME
    data += b"".join(u64(s) for s in slots)
    # The differential target reads the same layout.
    write("print_engine_fuzz", name, data)
    write("print_engine_diff_fuzz", name, data)


print_engine("numbers", 0, 64, "%d|%5x|%-08u|%,d|%+ld|%X", [-42, 0x1A, 7, 1234567, -1, 0xBEEF])
print_engine("pointers", 0, 200, "%a %s %g %t %r %r %p", [0, 0, 0, 0, 6, 0x8000000000000002, 0x1234])
print_engine("null_pointers", 0, 100, "%a%s%g%t", [1, 1, 1, 1])
print_engine("wide_in_wide_out", 0x140, 40, "%-6s|%c\n%.3a", [0, 0x263A, 0])
print_engine("count_only_width", 0x2000, 0, "%*d %,*d", [1 << 20, 7, 40, -5])
print_engine("truncated_lines", 0, 8, "line\nend\r\n%c%05d", [0x41, 12345])
print_engine("missing_slots", 0x0040, 30, "%d %a %*.*x", [1, 0, 3, 2, 0xFF], options=2)
print_engine("debug_message", 0, 100, "AmdS3Lib %a status %r at 0x%016lx\n%d, %u bytes %g\r\n",
             [0, 0x800000000000000E, 0xFEDC0000, -7, 4096, 0])
print_engine("odd_wide_format", 0x140, 50, "\u0125d%x\u263A\n\r%5.2s|%c", [0x1A, 0, 0x0A25], options=1)
print_engine("no_buffer_no_arguments", 0x2000, 10, "%d%a%,d%5c|%t", [], options=4 | 8)
print_engine("time_grouping_cut", 0, 30, "%t|%,ld|%-+8d|%.0d", [0, -1234567890123, 5, 0])


def compact(name, size, fmt, slots, narrow=b"slot", wide="wide"):
    w = wide.encode("utf-16-le")
    data = u16(size - 1) + u16(len(fmt)) + fmt.encode()
    data += u8(len(narrow)) + narrow + u8(len(w) // 2) + w + GUID
    data += b"".join(u64(s) for s in slots)
    write("compact_print_fuzz", name, data)
    write("compact_print_diff_fuzz", name, data)


compact("conversions", 300, "%s %a %S %g %G %r %d %i %x %X %p %c %lx %08d %*d %% %q",
        [0, 0, 0, 0, 0, 0x8000000000000001, -3, 4, 0xAB, 0xCD, 0x1234, 0x41, 0x1FFFFFFFF, 42, 6, 9])
compact("guid_cut_short", 5, "%g", [0])
compact("status_cut_short", 12, "[%r]", [0x800000000000FFFF])
compact("null_pointers", 40, "<%s%S%g>", [1, 1, 1])
compact("widths", 64, "%-5d|% 7d|%+3d|%099999999999d|%lz", [1, 2, 3, 4])
compact("debug_message", 90, "%a: %r at 0x%016lx, MAC %02x:%02x, %S %G",
        [0, 0x800000000000000E, 0xFEDC0000, 0xAB, 0x0C, 0, 0])
compact("plain_text_cut", 9, "plain text message", [])
compact("star_and_long", 50, "%*x|%0*d|%ls|%lu|%-3d|% \t+7d|%l", [-3, 5, 9, -42, 1, 2])


def heap_buffer(ident, payload, runtime=False, length=None, data_size=None, signature=None,
                state=None):
    choices = (1 if length is not None else 0) | (4 if signature is not None else 0) \
        | (8 if data_size is not None else 0) | (16 if runtime else 0) | (32 if state is not None else 0)
    rec = u8(1) + u8(choices) + u16(len(payload))
    if length is not None:
        rec += u16(length)
    if signature is not None:
        rec += u32(signature)
    rec += u8(ident)
    if data_size is not None:
        rec += u32(data_size)
    if state is not None:
        rec += u8(state)
    rec += u16(0xC3A5) + payload
    return rec


def handoff(end_offset):
    return u8(2) + u16(end_offset & ~1)


END = u8(3)

write("hob_list_fuzz", "sound_list",
      u8(4) + handoff(56 + 48 + 48 + 72) + heap_buffer(1, b"abcdefgh") + heap_buffer(2, bytes(8))
      + heap_buffer(1, bytes(range(30)), runtime=True) + END)
write("hob_list_fuzz", "damaged_lengths",
      u8(0) + heap_buffer(3, b"x" * 16) + heap_buffer(4, b"y" * 8, length=0xFFF8)
      + heap_buffer(5, b"z" * 8) + END)
write("hob_list_fuzz", "data_size_past_hob",
      u8(0) + handoff(0x200) + heap_buffer(6, b"q" * 8, data_size=9)
      + heap_buffer(7, b"r" * 8, signature=0x48454150) + heap_buffer(2, b"s" * 8, state=2)
      + u8(4) + u16(3) + u8(16) + bytes(8) + END)
write("hob_list_fuzz", "unaligned_list", u8(1) + heap_buffer(1, b"abcdefgh") + END)
write("hob_list_fuzz", "unpublished_and_migrated_twice", u8(6) + heap_buffer(1, b"abcdefgh") + END)


def keyword(name, value):
    return name.encode() + bytes([len(value)]) + value.encode()


def vpd_image(*pieces):
    image = bytearray(256)
    for at, text in pieces:
        image[at:at + len(text)] = text
    return bytes(image)


FOUR = vpd_image((0, keyword("VA", "4")), (10, keyword("V2", "001122AABBCC")),
                 (30, keyword("V3", "001122AABBCD")), (50, keyword("V4", "001122aabbce")),
                 (70, keyword("V5", "001122AABBCF")))


def vpd(name, options, board_config, kw, polls, image, length=0):
    write("vpd_image_fuzz", name,
          u8(options) + u8(board_config) + u8(kw) + u8(polls) + u8(length) + image)


vpd("four_addresses", 0, 12, 2, 1, FOUR)
vpd("all_from_first_vpd", 0, 7, 1, 3, FOUR)
vpd("slow_reads_time_out", 0xFF, 12, 4, 0x80, FOUR)  # 12,502 polls: one past the limit
vpd("never_completes", 0xFF, 5, 1, 1, FOUR)
vpd("keyword_cut_at_the_end", 0, 12, 1,
    1, vpd_image((0, keyword("VA", "1")), (245, keyword("V2", "001122AABBCC")[:11])))
vpd("short_image_reads_ones", 0, 12, 1, 1, FOUR[:40], length=40)


def capabilities(name, chain, options=0, start=0x34, pointer=None):
    space = bytearray(256)
    space[0:4] = u32(0x101515B3)
    space[0x34] = pointer if pointer is not None else (chain[0][0] if chain else 0)
    for offset, ident, nxt in chain:
        space[offset] = ident
        space[offset + 1] = nxt
    write("capability_list_fuzz", name, u8(options) + u8(start) + bytes(space))


capabilities("vpd_third", [(0x40, 0x01, 0x50), (0x50, 0x05, 0x60), (0x60, 0x03, 0x70), (0x70, 0x10, 0)])
capabilities("no_vpd", [(0x40, 0x01, 0x50), (0x50, 0x10, 0)])
capabilities("cycle", [(0x40, 0x01, 0x50), (0x50, 0x05, 0x40)])
capabilities("back_to_pointer", [(0x40, 0x01, 0x34)])
capabilities("unaligned_pointer", [(0x40, 0x03, 0)], pointer=0x42)
write("capability_list_fuzz", "all_ones", u8(0) + u8(0x34) + b"\xff" * 256)
capabilities("other_start", [(0x40, 0x03, 0)], options=1, start=0x40)

boards = pathlib.Path(__file__).resolve().parent.parent / "boards"
for board in sorted(boards.glob("*.toml")):
    d = ROOT / "board_file_fuzz"
    d.mkdir(parents=True, exist_ok=True)
    shutil.copy(board, d / board.name)
write("board_file_fuzz", "broken.toml", b"[board]\nmax_boots = \"x\"\n")
write("board_file_fuzz", "unknown_key.toml", b"[board]\nnot_a_key = 1\n")


def hdt(name, options, capacity, messages, size=0, fill=0, filter_mask=0xFFFFFFFFFFFFFFFF):
    data = u8(options) + u16(size) + u8(capacity) + u16(fill) + u64(filter_mask)
    for dispatched, text in messages:
        data += u8(dispatched) + u8(len(text)) + text
    write("hdt_buffer_debug_fuzz", name, data)


# Options: 1 DR3 zero, 2 right signature, 4 size right for the capacity, 8 output on, 16 collect.
hdt("collect_and_flush", 0x1E, 8, [(0, b"twenty bytes of text"), (1, b"hello")])
hdt("direct_traps", 0x0E, 16, [(0, b"direct"), (1, b""), (0, b"")])
hdt("short_buffer", 0x1A, 8, [(0, b"twenty bytes of text")], size=0x20)
hdt("empty_buffer", 0x1A, 8, [(1, b"text")], size=0)
hdt("one_byte_short", 0x1A, 8, [(0, b"text")], size=0x201 + 7)
hdt("no_dr3", 0x1F, 8, [(0, b"text")])
hdt("stale_fill_count", 0x1E, 8, [(0, b"abc")], fill=0xFFFF)
hdt("foreign_signature", 0x1C, 8, [(0, b"text")])
hdt("output_off", 0x16, 8, [(0, b"text")])
hdt("capacity_zero", 0x1E, 0, [(0, b"text")])


def bus_probes(name, token, first, last, bridge, secondary, subordinate, devices, options=0):
    data = u32(token) + u32(last << 24 | first << 16) + u16(bridge) + u8(options)
    data += u8(secondary) + u8(subordinate)
    for bus, vendor, base in devices:
        data += u8(bus) + u8(vendor) + u8(base)
    write("bus_probes_fuzz", name, data)


bus_probes("lan_port", 0x2108, 0x40, 0x7F, 0x4108, 0x42, 0x45,
           [(0x43, 0x86, 2), (0x45, 0xFF, 2), (0x44, 0x22, 6)])
bus_probes("no_bridge", 0x0000, 0x00, 0x00, 0x4108, 0x42, 0x45, [(0x43, 0x86, 2)], options=1)
bus_probes("subordinate_255", 0xE000, 0xF0, 0xFF, 0xF008, 0xF1, 0xFF, [(0xFF, 0xE4, 2)])
bus_probes("offset_past_the_range", 0x1F08, 0x10, 0x20, 0x1108, 0x12, 0x12, [(0x12, 0x86, 2)])
bus_probes("secondary_above_subordinate", 0x0108, 0x00, 0x3F, 0x0108, 0x30, 0x20, [(0x25, 0x86, 2)])
bus_probes("several_network_buses", 0x4208, 0x80, 0xBF, 0x8208, 0x83, 0x88,
           [(0x84, 0x86, 6), (0x86, 0x86, 2), (0x87, 0x86, 2), (0x88, 0xFF, 0)])


def lan_port(shape=0, kind=0, id_byte=0, bar=0, mac=b"\x00\x1b\x21\x01\x02\x03", extra=b""):
    return u8(shape) + u8(kind) + u8(id_byte) + u8(bar) + mac + extra


def vpd_port(polls, image, shape=0):
    return lan_port(shape, 5, 0, 0, bytes(6), u8(polls) + u8(len(image)) + image)


write("lan_macs_fuzz", "every_kind",
      u8(12) + u8(4) + lan_port(kind=0) + lan_port(kind=3, mac=b"\x11\x22\x33\x44\x55\x66")
      + lan_port(kind=4, mac=b"\x00\x10\x18\xaa\xbb\xfe") + lan_port(kind=1, bar=1))
write("lan_macs_fuzz", "config_cards_and_vpd",
      u8(7) + u8(4) + vpd_port(1, FOUR[:96]) + lan_port(kind=2) + vpd_port(2, FOUR[:96])
      + lan_port(kind=6))
write("lan_macs_fuzz", "first_port_only", u8(5) + u8(0) + lan_port(kind=1) + lan_port(shape=1)
      + lan_port(kind=7) + lan_port(kind=0))
write("lan_macs_fuzz", "nothing_collected", u8(8) + u8(2) + lan_port() + lan_port() + lan_port()
      + lan_port())
write("lan_macs_fuzz", "deeper_buses_and_odd_functions",
      u8(12) + u8(3) + lan_port(shape=0x08, kind=0) + lan_port(shape=0x14, kind=4, extra=u8(5))
      + lan_port(shape=0x02, kind=1, extra=u32(0x0000E108)) + lan_port(kind=0, bar=3,
                                                                         extra=u32(0x12345678)))
write("lan_macs_fuzz", "fuzzed_ids", u8(12) + u8(4) + lan_port(id_byte=1, extra=u32(0xFFFFFFFF))
      + lan_port(kind=2, id_byte=1, extra=u32(0x165F14E4)) + lan_port(kind=3, bar=2)
      + lan_port(kind=0, bar=2))


PPIS = ["smbus2", "stall", "ipmi-transport", "byte-access", "channel-settings",
        "channel-programming"]


def pei(name, order=PPIS, bmc=0, ready_after=0, ready_ms=0, a=0x03, b=0x2B, failing=0,
        setup=1, setup_size=4092, option=1, faults=(), answers=()):
    data = u8(len(order)) + b"".join(u8(PPIS.index(p)) for p in order)
    data += u8(bmc) + u8(ready_after) + u16(ready_ms) + u8(a) + u8(b) + u8(failing)
    data += u8(setup) + u16(setup_size) + u8(option) + u8(len(faults))
    for service, call, status in faults:
        data += u8(service) + u8(call - 1) + u8(status)
    for status, size in answers:
        data += u8(status) + u8(size)
    write("pei_inputs_fuzz", name, data)


# Fault services: 0 IpmiSendCommand, 1 ReadByte, 2 WriteByte, 3 GetVariable, 4 PeiStall,
# 5 LocatePpi; statuses by their place among the names: 0 success, 1 warning, 8 device error.
# BMC flags: 1 never ready, 8 answers reshaped, 0x30 the register programming runs.
pei("platform_order", bmc=0x30)
pei("readout_and_hand_off_only")
pei("bmc_after_three_requests", bmc=0x30, ready_after=3)
pei("bmc_after_250_ms", bmc=0x30, ready_ms=250)
pei("bmc_never_ready", bmc=0x31, setup=0)
pei("answers_of_any_size", bmc=0x38,
    answers=[(0, 0), (0, 2), (8, 1), (1, 1), (0, 255), (0, 1)])
pei("setup_larger_than_the_buffer", setup_size=4100)
pei("setup_too_short_for_the_byte", setup_size=4000)
pei("byte_access_before_the_transport", order=["byte-access", "smbus2", "stall",
                                               "ipmi-transport", "byte-access"])
pei("failing_calls", faults=[(0, 2, 8), (1, 1, 8), (3, 1, 1)], failing=2)
pei("locate_without_an_interface", faults=[(5, 1, 0x80)])


def s3(name, options, table=b"", size=0x100, boundary=0x80, end=0xF0, faults=()):
    data = u8(options) + u16(size - 0x34) + u16(boundary - 0x30) + u16(end - 0x30)
    data += u8(len(faults))
    for service, call, status in faults:
        data += u8(service) + u8(call - 1) + u8(status)
    write("s3_save_table_fuzz", name, data + table)


# Options: 1 signature, 2 boundary marker, 4 message buffer, 8 SMM Communication, 16 ready-to-lock
# first, 32 MSR bit 0 clear. Fault services: 0 CloseEvent, 2 CreateEventEx, 6 FreePool,
# 7 Communicate.
s3("sound_table", 0x0F)
s3("wrong_signature", 0x0E)
s3("boundary_marker_missing", 0x0D)
s3("no_message_buffer", 0x0B)
s3("no_smm_communication", 0x07)
s3("ready_to_lock_first", 0x1F, table=bytes(range(256)))
s3("mmio_config_bit_clear", 0x2F)
s3("markers_at_the_edges", 0x0F, size=0x40, boundary=0x3C, end=0x3E)
s3("failing_kit_calls", 0x0F, faults=[(2, 1, 1), (6, 1, 8), (7, 1, 8)])


def overlay(name, text, settings=(), base=True):
    data = u8(1 if base else 0) + text.encode()
    for s in settings:
        data += b"\0" + s.encode()
    write("board_overlay_fuzz", name, data)


overlay("settings_over_default", "[board]\nname = \"x\"\n", ["board.max_boots=2", "tokens.445=1"])
overlay("bare_overlay", "[tokens]\n3 = 4\n", base=False)
overlay("set_that_is_not_a_number", "", ["board.max_boots=\"x\""])
overlay("float_for_an_integer", "[board]\nmax_boots = 4e93\n")
overlay("patch_a_function", "", ["pcie.functions.0.bar0=0xF1000000", "faults.services.Stall=\"EFI_DEVICE_ERROR\""])
overlay("fault_of_a_chosen_call", "[faults.services]\nCreateEvent = { call = 2, status = \"EFI_OUT_OF_RESOURCES\" }\n")
overlay("base_that_cannot_be_read", "base = \"elsewhere.toml\"\n", base=False)


# The files beside the board: small PE images and linker maps made here, with what a reader must
# refuse. The real images and maps of `make images` are good seeds too: `make fuzz` runs over
# build/fuzz/corpus, where they can be copied.
def pe(name, magic=0x10B, machine=0x014C, size_of_image=0x2000, sections=((b".text", 0x1000, 0x200),),
       relocs=b"", entry=0x1000, headers=0x400):
    optional = bytearray(224 if magic == 0x10B else 240)
    optional[0:2] = u16(magic)
    optional[16:20] = u32(entry)
    optional[56:60] = u32(size_of_image)
    optional[60:64] = u32(headers)
    count_at = 92 if magic == 0x10B else 108
    optional[count_at:count_at + 4] = u32(16)
    reloc_rva = 0x1800 if relocs else 0
    directory = count_at + 4 + 8 * 5
    optional[directory:directory + 8] = u32(reloc_rva) + u32(len(relocs))
    table = b""
    raw = headers
    for section_name, rva, raw_size in sections:
        table += section_name.ljust(8, b"\0") + u32(raw_size) + u32(rva) + u32(raw_size) + u32(raw) + bytes(12) + u32(0x60000020)
        raw += raw_size
    coff = u16(machine) + u16(len(sections)) + bytes(12) + u16(len(optional)) + u16(0x2022)
    data = bytearray(b"MZ" + bytes(0x3A) + u32(0x40) + b"PE\0\0" + coff + bytes(optional) + table)
    data += bytes(headers - len(data)) if len(data) < headers else b""
    for section_name, rva, raw_size in sections:
        data += relocs.ljust(raw_size, b"\0") if section_name == b".reloc" else bytes(raw_size)
    write("pe_image_fuzz", name, bytes(data))


pe("ia32_one_section")
pe("x64_one_section", magic=0x20B, machine=0x8664)
pe("wrong_machine", machine=0x8664)
pe("section_past_the_image", sections=((b".text", 0x1F00, 0x200),))
pe("huge_size_of_image", size_of_image=0xFFFFF000)
pe("relocation_block_wrapping", sections=((b".text", 0x1000, 0x200), (b".reloc", 0x1800, 0x10)),
   relocs=u32(0x1000) + u32(8) + u32(0x1000) + u32(0xFFFFFFFC))
pe("relocations", sections=((b".text", 0x1000, 0x200), (b".reloc", 0x1800, 0x10)),
   relocs=u32(0x1000) + u32(12) + u16(0x3010) + u16(0x3020))


def link_map(name, image_kib, lines):
    text = "Address  Size     Align Out     In      Symbol\n" + "".join(line + "\n" for line in lines)
    write("link_map_fuzz", name, u16(image_kib) + text.encode())


TEXT = ["00001000 00000100  4096 .text",
        "00001000 00000034     1         obj/lan_macs.cpp.obj:(.text)",
        "00001000 00000000     0                 int __cdecl CollectOnboardLanMacs(void)",
        "00001034 00000010     1         obj/hw_x86.cpp.obj:(.text)",
        "00001034 00000000     0                 unsigned __int64 __cdecl hw::ReadTsc(void)"]
link_map("small_map", 8, TEXT)
link_map("piece_past_the_image", 4, TEXT)
link_map("address_of_64_bits", 8, ["10000000000001000 00000100  4096 .text"])
link_map("long_symbol", 8, TEXT[:2] + ["00001000 00000000     0 " + " " * 16 + "x" * 3000])
link_map("garbage_line", 8, TEXT + ["not a map line"])
