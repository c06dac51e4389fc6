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
vpd("slow_reads_time_out", 0, 12, 4, 0xF9, FOUR)  # 1001 polls
vpd("never_completes", 1, 5, 1, 1, FOUR)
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
