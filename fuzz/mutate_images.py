#!/usr/bin/env python3
"""Mutation run over the real images and their linker maps.

Copies the folder `make images` wrote, changes one or two things in one of its four files (bytes
of code or data flipped or zeroed, the file cut short or grown, a header field or a map line
moved, bytes that are not UTF-8 in a name), boots the mutant with `boardsim --images` and sorts
what the tool did.

With --aim stores, the mutants aim at what the images hand the board: one instruction of either
image that stores into memory (where it writes: its displacement; what it writes: its immediate
or its source register) or that sets up an argument of a call (the token numbers and values of
the PCD calls, the pointers handed to services), found with llvm-objdump-19; each mutant is
booted twice, and two reports that differ are counted too (a report must read the same on every
run, whatever address randomisation does).

  fine    an exit status boardsim documents (0 to 9), within the time allowed, and, with --json,
          a report that is valid JSON whenever one was written (an emulator that gave up on a
          mutant is a finding, exit 6, and is listed)
  crash   killed by a signal (a fault, an abort of the emulator library reaching the tool), or
          a sanitizer report (the sanitizer build exits 1 after one)
  hang    still running when the time was up
  broken  a documented status, but output that is not valid JSON
  differs (--aim stores) two runs of the same mutant gave different output or statuses

Every mutant that is not fine is kept in OUT/<kind>-<n>/ with the command that reproduces it.
The last line is the count; the exit status is 1 when anything was not fine.

    fuzz/mutate_images.py BOARDSIM FIRMWARE_DIR [--mutants N] [--seed S] [--jobs J] [--out DIR]
                          [--aim stores]
"""

import argparse
import concurrent.futures
import json
import os
import random
import re
import shutil
import struct
import subprocess
import sys
import tempfile

FILES = ["BoardDetectPei.efi", "BoardPolicyDxe.efi", "BoardDetectPei.map", "BoardPolicyDxe.map"]
DOCUMENTED_STATUSES = set(range(0, 10))
# A mutant that loops ends as a hang finding within the board's own bounds; the tool is given
# these to find it, and this long in all before it counts as hung.
BOUNDS = ["--set", "bounds.wall_seconds=10", "--set", "bounds.max_instructions=50000000"]
# Aimed mutants are booted twice and compared: their instruction bound ends a loop long before
# the wall clock would (where a wall-clock bound stops a loop depends on the machine's speed).
AIMED_BOUNDS = ["--set", "bounds.wall_seconds=20", "--set", "bounds.max_instructions=5000000"]
TIME_ALLOWED_S = 40


def sections(data):
    """The PE sections as (name, virtual address, virtual size, file offset, file size)."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return []
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    if pe + 24 > len(data):
        return []
    count, = struct.unpack_from("<H", data, pe + 6)
    optional, = struct.unpack_from("<H", data, pe + 20)
    table = pe + 24 + optional
    out = []
    for i in range(count):
        at = table + 40 * i
        if at + 40 > len(data):
            break
        name, vsize, va, raw_size, raw_at = struct.unpack_from("<8sIIII", data, at)
        out.append((name.rstrip(b"\0").decode("latin-1"), va, vsize, raw_at, raw_size))
    return out


def header_fields(data):
    """File offsets of header fields worth moving: entry point, image size, section bounds,
    data directories (relocations among them)."""
    if len(data) < 0x40 or data[:2] != b"MZ":
        return []
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    optional = pe + 24
    if optional + 4 > len(data):
        return []
    magic, = struct.unpack_from("<H", data, optional)
    fields = [optional + 16, optional + 56, pe + 6]  # entry, SizeOfImage, section count
    directories = optional + (96 if magic == 0x10B else 112)
    fields += [directories + 8 * i + k for i in range(16) for k in (0, 4)]
    size_of_optional, = struct.unpack_from("<H", data, pe + 20)
    table = optional + size_of_optional
    count, = struct.unpack_from("<H", data, pe + 6)
    for i in range(min(count, 16)):
        fields += [table + 40 * i + k for k in (8, 12, 16, 20)]
    return [f for f in fields if f + 4 <= len(data)]


def mutate_image(data, rng):
    data = bytearray(data)
    code = [s for s in sections(data) if s[0] == ".text" and s[4]]
    kind = rng.choice(["flip", "flip", "zero", "truncate", "grow", "field", "field", "utf8"])
    if kind in ("flip", "zero") and code:
        _, _, _, at, size = code[0]
        start = at + rng.randrange(size)
        length = rng.choice([1, 2, 4, 6, 16, 89])
        for i in range(start, min(start + length, len(data))):
            data[i] = 0 if kind == "zero" else data[i] ^ (1 << rng.randrange(8))
    elif kind == "truncate":
        del data[rng.randrange(len(data)):]
    elif kind == "grow":
        data += bytes(rng.randrange(256) for _ in range(rng.choice([1, 512, 4096, 70000])))
    elif kind == "field" and header_fields(data):
        at = rng.choice(header_fields(data))
        value, = struct.unpack_from("<I", data, at)
        value = rng.choice([0, 1, 0xFFFFFFFF, 0x80000000, value + 0x1000, value - 1, value * 16,
                            rng.randrange(1 << 32)]) & 0xFFFFFFFF
        struct.pack_into("<I", data, at, value)
    else:
        # Bytes above 0x7F in the data: strings the modules hand to the report.
        data_sections = [s for s in sections(data) if s[0] in (".data", ".rdata") and s[4]]
        if data_sections:
            _, _, _, at, size = rng.choice(data_sections)
            for _ in range(rng.choice([1, 4, 32])):
                data[at + rng.randrange(size)] = rng.randrange(0x80, 0x100)
        else:
            kind = "flip"
    return bytes(data), kind


def mutate_map(text, rng):
    lines = text.split(b"\n")
    kind = rng.choice(["address", "size", "drop", "duplicate", "garbage", "long", "utf8",
                       "truncate", "swap"])
    pick = rng.randrange(len(lines)) if lines else 0
    fields = lines[pick].split() if lines else []
    if kind in ("address", "size") and len(fields) >= 4:
        index = 0 if kind == "address" else 2
        fields[index] = rng.choice([b"0", b"ffffffff", b"7fffffff", b"1" * 20, b"zz",
                                    b"%x" % rng.randrange(1 << 32)])
        lines[pick] = b" ".join(fields)
    elif kind == "drop" and lines:
        del lines[pick]
    elif kind == "duplicate" and lines:
        lines.insert(pick, lines[pick])
    elif kind == "garbage":
        lines.insert(pick, bytes(rng.randrange(256) for _ in range(rng.randrange(1, 80))))
    elif kind == "long":
        lines.insert(pick, b"a" * 50000)
    elif kind == "utf8" and lines:
        lines[pick] = lines[pick] + bytes([rng.randrange(0x80, 0x100)]) * 3
    elif kind == "swap" and len(lines) > 1:
        other = rng.randrange(len(lines))
        lines[pick], lines[other] = lines[other], lines[pick]
    else:
        kind = "truncate"
        return text[:rng.randrange(len(text) + 1)], kind
    return b"\n".join(lines), kind


# Instructions that write their first operand.
WRITERS = {"mov", "add", "sub", "or", "and", "xor", "adc", "sbb", "inc", "dec", "not", "neg",
           "movzx", "movsx", "movsxd", "lea", "xchg", "shl", "shr", "sar", "rol", "ror"}
ARGUMENT_REGISTERS = {"ecx", "rcx", "edx", "rdx", "r8", "r8d", "r9", "r9d", "cl", "dl", "cx", "dx"}
INSTRUCTION = re.compile(r"^\s*([0-9a-f]+):\s+((?:[0-9a-f]{2} )+)\s*(\S+)\s*([^#]*)")


def code_instructions(objdump, image_path):
    """(rva, bytes, mnemonic, operands) of every instruction of the image's code."""
    listing = subprocess.run([objdump, "-d", "--x86-asm-syntax=intel", image_path],
                             capture_output=True, text=True).stdout
    found = []
    for line in listing.splitlines():
        m = INSTRUCTION.match(line)
        if m:
            found.append((int(m.group(1), 16), bytes.fromhex(m.group(2)), m.group(3),
                          [o.strip() for o in m.group(4).split(",")] if m.group(4).strip() else []))
    return found


def aimed_sites(instructions, is64):
    """Stores into memory, and the instructions that set up a call's arguments: (kind, index)."""
    sites = []
    for i, (_, code, mnemonic, operands) in enumerate(instructions):
        if operands and "[" in operands[0] and mnemonic in WRITERS:
            sites.append(("store", i))
        calls_soon = any(instructions[j][2] == "call"
                         for j in range(i + 1, min(i + (9 if not is64 else 5), len(instructions))))
        if calls_soon and (mnemonic == "push" and not is64 or
                           operands and operands[0] in ARGUMENT_REGISTERS and mnemonic in WRITERS):
            sites.append(("argument", i))
    return sites


def field_at(code, value, sizes):
    """Where in the instruction the little-endian value of one of these sizes sits (its last
    occurrence past the opcode), as (offset, size), or None."""
    for size in sizes:
        mask = (1 << (8 * size)) - 1
        encoded = (value & mask).to_bytes(size, "little")
        at = code.rfind(encoded, 1)
        if at >= 1 and (value & mask) == value & mask:
            return at, size
    return None


def number_in(operand):
    """The displacement of a memory operand, or the value of an immediate; None when there is
    none."""
    term = re.search(r"([+-])\s*(0x[0-9a-f]+)\]", operand)
    if term:
        return int(term.group(2), 16) * (-1 if term.group(1) == "-" else 1)
    if re.fullmatch(r"-?0x[0-9a-f]+", operand):
        return int(operand, 16)
    return None


def aimed_mutation(instructions, is64, rng):
    """One aimed change: (rva, new bytes, what) or None when the image has nothing to aim at."""
    sites = aimed_sites(instructions, is64)
    if not sites:
        return None
    kind, i = rng.choice(sites)
    rva, code, mnemonic, operands = instructions[i]
    code = bytearray(code)
    choices = []
    for position, operand in enumerate(operands):
        value = number_in(operand)
        if value is None:
            continue
        field = field_at(bytes(code), value, (4, 1) if "[" in operand else (4, 1, 2))
        if field:
            choices.append(("displacement" if "[" in operand else "value", field))
    # The register a store writes from, or an argument is copied from: the ModRM byte's reg
    # field, after the prefixes and a one-byte opcode.
    at = 0
    while at < len(code) and (code[at] in (0x66, 0x67, 0xF2, 0xF3) or
                              (is64 and 0x40 <= code[at] <= 0x4F)):
        at += 1
    if at + 1 < len(code) and code[at] in (0x88, 0x89, 0x8B, 0x8D, 0x01, 0x09, 0x21, 0x29, 0x31):
        choices.append(("register", (at + 1, 0)))
    if not choices:
        return None
    what, (offset, size) = rng.choice(choices)
    if what == "register":
        code[offset] ^= rng.choice([1, 2, 3, 4, 5, 6, 7]) << 3
    else:
        old = int.from_bytes(code[offset:offset + size], "little")
        mask = (1 << (8 * size)) - 1
        new = rng.choice([0, 1, mask, 1 << (8 * size - 1), old ^ (1 << rng.randrange(8 * size)),
                          old + 8, old - 8, old + 0x1000, rng.randrange(mask + 1)]) & mask
        code[offset:offset + size] = new.to_bytes(size, "little")
    return rva, bytes(code), f"{kind} {what} at {mnemonic} {', '.join(operands)}"


def rva_to_offset(data, rva):
    for _, va, vsize, raw_at, raw_size in sections(data):
        if va <= rva < va + max(vsize, raw_size) and rva - va < raw_size:
            return raw_at + rva - va
    return None


def mutate_aimed(args, folder, rng):
    """An aimed change in one of the two images; returns (victim, what)."""
    for _ in range(10):
        victim = rng.choice(["BoardDetectPei.efi", "BoardPolicyDxe.efi"])
        path = os.path.join(folder, victim)
        with open(path, "rb") as f:
            data = bytearray(f.read())
        change = aimed_mutation(args.instructions[victim], victim == "BoardPolicyDxe.efi", rng)
        if not change:
            continue
        rva, code, what = change
        at = rva_to_offset(data, rva)
        if at is None:
            continue
        data[at:at + len(code)] = code
        with open(path, "wb") as f:
            f.write(data)
        return victim, what
    return "none", "nothing to aim at"


def verdict_of(done):
    """How one run ended: (verdict, detail)."""
    sanitizer = next((line for line in done.stderr.decode("utf-8", "replace").splitlines()
                      if "ERROR: AddressSanitizer" in line or "runtime error:" in line
                      or "ERROR: LeakSanitizer" in line), None)
    if sanitizer:
        return "crash", f"sanitizer report: {sanitizer}"
    if done.returncode < 0:
        return "crash", f"killed by signal {-done.returncode}"
    if done.returncode not in DOCUMENTED_STATUSES:
        return "crash", f"exit status {done.returncode}"
    if done.stdout:
        try:
            json.loads(done.stdout)
        except ValueError as e:
            return "broken", f"output is not JSON: {e}"
    return "fine", ""


def run_mutant(args, index):
    rng = random.Random(args.seed * 1000003 + index)
    folder = tempfile.mkdtemp(prefix="mutant-")
    try:
        for name in FILES:
            shutil.copy(os.path.join(args.firmware, name), folder)
        if args.aim == "stores":
            victim, kind = mutate_aimed(args, folder, rng)
        else:
            victim = rng.choice(FILES)
            path = os.path.join(folder, victim)
            with open(path, "rb") as f:
                data = f.read()
            data, kind = (mutate_image if victim.endswith(".efi") else mutate_map)(data, rng)
            with open(path, "wb") as f:
                f.write(data)
        bounds = AIMED_BOUNDS if args.aim == "stores" else BOUNDS
        command = [args.boardsim, "--images", folder, "--json"] + bounds
        verdict, detail = "fine", ""
        try:
            done = subprocess.run(command, capture_output=True, timeout=TIME_ALLOWED_S)
            verdict, detail = verdict_of(done)
            if verdict == "fine" and args.aim == "stores":
                again = subprocess.run(command, capture_output=True, timeout=TIME_ALLOWED_S)
                verdict, detail = verdict_of(again)
                if verdict == "fine" and (again.stdout != done.stdout or
                                          again.returncode != done.returncode):
                    verdict, detail = "differs", (f"exit statuses {done.returncode} and "
                                                  f"{again.returncode}, outputs of "
                                                  f"{len(done.stdout)} and {len(again.stdout)} bytes")
            if verdict != "fine":
                detail += "; " + done.stderr.decode("utf-8", "replace").strip()[-300:]
            status = done.returncode
            if b"the emulator gave up" in done.stderr:
                status = "6, the emulator gave up"
        except subprocess.TimeoutExpired:
            verdict, detail, status = "hang", f"still running after {TIME_ALLOWED_S} s", None
        # An emulator that gave up is a finding, not a fault of the tool, but worth a look.
        gave_up = isinstance(status, str)
        if (verdict != "fine" or gave_up) and args.out:
            kept = os.path.join(args.out, f"{'gave-up' if verdict == 'fine' else verdict}-{index}")
            shutil.copytree(folder, kept, dirs_exist_ok=True)
            with open(os.path.join(kept, "command"), "w") as f:
                f.write(" ".join(command).replace(folder, kept) + "\n" + detail + "\n")
        return verdict, f"{victim} {kind}", status, detail
    finally:
        shutil.rmtree(folder, ignore_errors=True)


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("boardsim")
    parser.add_argument("firmware")
    parser.add_argument("--mutants", type=int, default=1600)
    parser.add_argument("--seed", type=int, default=1)
    parser.add_argument("--jobs", type=int, default=os.cpu_count() or 1)
    parser.add_argument("--out", default="")
    parser.add_argument("--aim", choices=["files", "stores"], default="files",
                        help="stores: change what the images store and hand the board, and boot "
                             "each mutant twice")
    parser.add_argument("--objdump", default="llvm-objdump-19")
    args = parser.parse_args()
    for name in FILES:
        if not os.path.isfile(os.path.join(args.firmware, name)):
            sys.exit(f"mutate_images: {args.firmware}/{name}: missing; run make images first")
    if args.aim == "stores":
        args.instructions = {name: code_instructions(args.objdump, os.path.join(args.firmware, name))
                             for name in ("BoardDetectPei.efi", "BoardPolicyDxe.efi")}
        for name, found in args.instructions.items():
            if not aimed_sites(found, name == "BoardPolicyDxe.efi"):
                sys.exit(f"mutate_images: {name}: no store found ({args.objdump} installed?)")
    counts = {"fine": 0, "crash": 0, "hang": 0, "broken": 0, "differs": 0}
    statuses = {}
    with concurrent.futures.ThreadPoolExecutor(max_workers=args.jobs) as pool:
        for verdict, what, status, detail in pool.map(lambda i: run_mutant(args, i),
                                                      range(args.mutants)):
            counts[verdict] += 1
            statuses[status] = statuses.get(status, 0) + 1
            if verdict != "fine":
                print(f"{verdict}: {what}: {detail}", flush=True)
            elif isinstance(status, str):
                print(f"finding: {what}: {status}", flush=True)
    by_status = ", ".join(f"exit {s}: {n}" for s, n in sorted(statuses.items(),
                                                              key=lambda x: str(x[0])))
    differs = f", {counts['differs']} reports that differ between two runs" \
        if args.aim == "stores" else ""
    print(f"mutation run: {args.mutants} mutants, {counts['crash']} crashes, {counts['hang']} "
          f"hangs, {counts['broken']} broken outputs{differs} ({by_status})")
    return 0 if counts["fine"] == args.mutants else 1


if __name__ == "__main__":
    sys.exit(main())
