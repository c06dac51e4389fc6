#!/usr/bin/env python3
"""boardsim --images with images that misbehave: code that loops ends its boot as a "hang" finding
within the board's bounds (instructions, wall-clock time), the fault sweep's recording boot
included, a loop of stores into watched pages too; an emulator that takes its process down ends
the run as a finding naming the board, never the tool; a byte that is not UTF-8 in the image's
data reaches the report escaped. What an image computes is outside input: a token it stores that
points outside firmware memory ends the boot as a finding naming the token, a store into a red
zone of the pools is a finding and no sanitizer report, and a fault reads the same on every run
(no host address in the report).

usage: boardsim_images_test.py BOARDSIM FIRMWARE_DIR
"""
import json
import os
import shutil
import signal
import struct
import subprocess
import sys
import tempfile
import time

BOARDSIM, FIRMWARE = sys.argv[1], sys.argv[2]
failures = []


def fail(name, problem, r=None):
    tail = f"\n  stderr: {r.stderr[-600:]!r}\n  stdout tail: {r.stdout[-400:]!r}" if r else ""
    failures.append(f"{name}: {problem}{tail}")


def copy_images(folder):
    os.makedirs(folder)
    for name in os.listdir(FIRMWARE):
        if name.endswith((".efi", ".map")):
            shutil.copy(os.path.join(FIRMWARE, name), folder)
    return folder


def patch_entry(image, code):
    """Writes code at the image's entry point."""
    with open(image, "rb") as f:
        data = bytearray(f.read())
    pe = struct.unpack_from("<I", data, 0x3C)[0]
    count, optional = struct.unpack_from("<H", data, pe + 6)[0], struct.unpack_from("<H", data, pe + 20)[0]
    entry = struct.unpack_from("<I", data, pe + 24 + 16)[0]
    for i in range(count):
        _, vsize, va, _, raw_at = struct.unpack_from("<8sIIII", data, pe + 24 + optional + 40 * i)
        if va <= entry < va + vsize:
            at = raw_at + entry - va
            data[at:at + len(code)] = code
    with open(image, "wb") as f:
        f.write(data)


def patch_pattern(image, pattern, replace):
    """Replaces the one match of the regular expression pattern (bytes) with replace(match)."""
    import re
    with open(image, "rb") as f:
        data = f.read()
    matches = list(re.finditer(pattern, data, re.S))
    if len(matches) != 1:
        return False
    m = matches[0]
    with open(image, "wb") as f:
        f.write(data[:m.start()] + replace(m) + data[m.end():])
    return True


def patched_dxe(folder, pattern, replace):
    """A copy of the images in folder with the DXE image patched (patch_pattern); None, and a
    failure, when the pattern is not in the image."""
    copy_images(folder)
    if patch_pattern(os.path.join(folder, "BoardPolicyDxe.efi"), pattern, replace):
        return folder
    fail(os.path.basename(folder), "the code the test changes is not in the DXE image")
    return None


def sanitizer_report(text):
    return "ERROR: AddressSanitizer" in text or "runtime error:" in text or "LeakSanitizer" in text


def run(args, timeout=120):
    return subprocess.run([BOARDSIM] + args, capture_output=True, text=True, timeout=timeout)


def check(name, args, status, stdout=None, stderr=None, within_s=None):
    start = time.monotonic()
    r = run(args)
    took = time.monotonic() - start
    if r.returncode != status:
        fail(name, f"exit status {r.returncode}, expected {status}", r)
    elif stdout is not None and stdout not in r.stdout:
        fail(name, f"stdout lacks {stdout!r}", r)
    elif stderr is not None and stderr not in r.stderr:
        fail(name, f"stderr lacks {stderr!r}", r)
    elif within_s is not None and took > within_s:
        fail(name, f"took {took:.1f} s, more than {within_s} s")
    return r


def children_of(pid):
    try:
        with open(f"/proc/{pid}/task/{pid}/children") as f:
            return [int(p) for p in f.read().split()]
    except OSError:
        return []


def killed_child(name, args, expected_stderr):
    """Starts boardsim on a looping image, takes down the process that runs the emulator with
    SIGABRT (as the emulator library's own abort does) and checks what boardsim makes of it."""
    p = subprocess.Popen([BOARDSIM] + args, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 60
    victims = []
    while not victims and time.monotonic() < deadline and p.poll() is None:
        time.sleep(0.05)
        victims = children_of(p.pid)
    # The emulator aborts only while it runs a board: give a new child the moment it takes to
    # start on its board (the image loops for a minute), as a real abort would find it.
    time.sleep(0.5)
    for victim in victims:
        os.kill(victim, signal.SIGABRT)
    try:
        out, err = p.communicate(timeout=60)
    except subprocess.TimeoutExpired:
        p.kill()
        out, err = p.communicate()
    r = subprocess.CompletedProcess(args, p.returncode, out, err)
    if not victims:
        fail(name, "no child process to take down", r)
    elif p.returncode != 6 or expected_stderr not in err:
        fail(name, f"exit status {p.returncode}, expected 6 and {expected_stderr!r}", r)


with tempfile.TemporaryDirectory() as tmp:
    loop = copy_images(os.path.join(tmp, "loop"))
    patch_entry(os.path.join(loop, "BoardDetectPei.efi"), b"\xEB\xFE")  # jmp $

    # A loop on plain memory: the instruction budget ends it, a finding with address and phase.
    r = check("loop, instruction budget", ["--images", loop, "--set", "bounds.max_instructions=2000000"], 6,
              stdout="last boot hung (hang at BoardDetectPei+0x", within_s=30)
    if "(BoardDetectPeiEntry+0x0): still running after 2000000 instructions; EB FE (jmp" not in r.stdout:
        fail("loop, instruction budget", "the summary does not name the function and the budget", r)
    r = run(["--images", loop, "--set", "bounds.max_instructions=2000000", "--json"])
    findings = json.loads(r.stdout)["boots"][0]["findings"] if r.stdout else []
    if r.returncode != 6 or len(findings) != 1 or findings[0]["kind"] != "hang" \
            or not findings[0]["phase"].startswith("pei"):
        fail("loop, as JSON", f"findings {findings}", r)
    # No instruction budget: the wall clock.
    check("loop, wall clock", ["--images", loop, "--set", "bounds.max_instructions=0",
                               "--set", "bounds.wall_seconds=1"], 6,
          stdout="still running after 1 s of wall-clock time", within_s=20)
    # The fault sweep's recording boot is bounded and its hang reported.
    check("fault sweep of a looping image",
          ["--images", loop, "--fault-sweep", "--set", "bounds.max_instructions=2000000"], 1,
          stdout="hang: two-socket server board, default build without a fault: hang at BoardDetectPei+0x",
          within_s=60)

    # The emulator taking its process down: a finding naming the board, not the tool's end.
    slow = ["--images", loop, "--set", "bounds.max_instructions=0", "--set", "bounds.wall_seconds=60"]
    killed_child("emulator abort in a run", slow,
                 "boardsim: <embedded default board>: the emulator gave up on the images: the run "
                 "was killed by signal 6 (Aborted)")
    killed_child("emulator abort in a sweep", slow + ["--sweep", "i2c.input_a=0..1"],
                 "boardsim: the board at i2c.input_a=0: the emulator gave up on the images: a worker "
                 "was killed by signal 6 (Aborted)")

    # A byte above 0x7F in a string of the DXE image's data, which the SMBIOS record carries.
    odd = copy_images(os.path.join(tmp, "odd"))
    dxe = os.path.join(odd, "BoardPolicyDxe.efi")
    with open(dxe, "rb") as f:
        data = f.read()
    at = data.find(b"CPU2 PCI-E")
    if at < 0:
        fail("byte above 0x7F", "the slot designation is not in the image")
    else:
        with open(dxe, "wb") as f:
            f.write(data[:at] + b"\xE9" + data[at + 1:])
        check("byte above 0x7F, as text", ["--images", odd], 0, stdout="Designation: M.2-HC \\xE9PU2")
        r = check("byte above 0x7F, as JSON", ["--images", odd, "--json"], 0)
        try:
            json.loads(r.stdout)
        except ValueError as e:
            fail("byte above 0x7F, as JSON", f"not JSON: {e}", r)

    # The constructor of the S3 save kit stores its record's address in token 584 with the address
    # ORed with 0x80000000 (or eax, 0x80000000 in place of the test of the allocation): the
    # platform's S3 save operations take the token as an address and must not write through it.
    wrong = patched_dxe(os.path.join(tmp, "token584"),
                        rb"\x48\x85\xc0\x0f\x84....(\xb9\x48\x02\x00\x00\x48\x89\xc2)",
                        lambda m: b"\x0d\x00\x00\x00\x80\x90\x90\x90\x90" + m.group(1))
    if wrong:
        r = check("token 584 out of firmware memory", ["--images", wrong, "--json"], 6)
        try:
            boot = json.loads(r.stdout)["boots"][-1]
            detail = boot["findings"][-1]["detail"] if boot.get("findings") else ""
            if boot["end"]["kind"] != "fault" or \
                    "token 584 (the AmdS3LibPrivateData record) is 0xC" not in detail or \
                    "not firmware memory" not in detail or "s3" not in boot or "summary" not in json.loads(r.stdout):
                fail("token 584 out of firmware memory", f"end {boot['end']}, findings {boot.get('findings')}", r)
        except (ValueError, KeyError, IndexError) as e:
            fail("token 584 out of firmware memory", f"no whole report: {e}", r)
        if sanitizer_report(r.stderr):
            fail("token 584 out of firmware memory", "a sanitizer report", r)

    # A loop of stores into the service tables, a watched page: every store takes the slow path,
    # and the wall-clock bound still ends the boot within a second of its value.
    stores = copy_images(os.path.join(tmp, "stores"))
    patch_entry(os.path.join(stores, "BoardPolicyDxe.efi"), b"\x00\x02\xEB\xFC")  # add [rdx], al; jmp
    r = check("a loop of watched stores, wall clock",
              ["--images", stores, "--set", "bounds.max_instructions=0", "--set", "bounds.wall_seconds=2"], 6,
              stdout="still running after 2 s of wall-clock time", within_s=3.0)
    if sanitizer_report(r.stderr):
        fail("a loop of watched stores, wall clock", "a sanitizer report", r)

    # The driver's entry zeroed (add [rax], al over and over): a fault, at once, and the same
    # report on a second run.
    zeroed = copy_images(os.path.join(tmp, "zeroed"))
    patch_entry(os.path.join(zeroed, "BoardPolicyDxe.efi"), bytes(64))
    r = check("zeroed code", ["--images", zeroed, "--json"], 6, within_s=3.0)
    if sanitizer_report(r.stderr) or run(["--images", zeroed, "--json"]).stdout != r.stdout:
        fail("zeroed code", "a sanitizer report, or two runs gave different reports", r)

    # A store into the red zone past the configuration table, in pool memory: a finding, not a
    # sanitizer report of the tool's own write.
    red = copy_images(os.path.join(tmp, "redzone"))
    patch_entry(os.path.join(red, "BoardPolicyDxe.efi"),
                b"\x48\x8B\x42\x70" + b"\xC6\x80" + struct.pack("<I", 16 * 24 + 4) + b"\x00" + b"\x31\xC0\xC3")
    r = check("a store into a red zone", ["--images", red, "--json"], 6)
    if sanitizer_report(r.stderr) or "write outside the image, its stack and its pools" not in r.stdout:
        fail("a store into a red zone", "no finding, or a sanitizer report", r)

    # The board's own stack (in the first slot of firmware memory, above the room at its start)
    # holds the host's frames: an image neither reaches it nor hands it to a service.
    board_stack = 0x40080000
    for name, code, complaint in [
            ("a store into the board's stack",
             b"\xB8" + struct.pack("<I", board_stack) + b"\xC6\x00\x01\x31\xC0\xC3",
             f"write to unmapped memory of 1 bytes at 0x{board_stack:X}"),
            ("the board's stack handed to SetMem",
             b"\x48\x8B\x42\x60" + b"\xB9" + struct.pack("<I", board_stack) +
             b"\xBA\x10\x00\x00\x00\x45\x31\xC0\x48\x83\xEC\x28\xFF\x90\x68\x01\x00\x00"
             b"\x48\x83\xC4\x28\x31\xC0\xC3",
             f"SetMem was handed 0x{board_stack:X}, which points at no firmware memory"),
            # The platform's configuration table, reached through the system table it hands
            # the driver: the image reads it, and a write into it ends the boot unwritten.
            # LocateProtocol told to write its answer into that record.
            ("the platform's own record as an out parameter",
             b"\x48\x89\xD0\x4C\x8B\x40\x70\x48\x8B\x40\x60\x48\x89\xD1\x31\xD2"
             b"\x48\x83\xEC\x28\xFF\x90\x40\x01\x00\x00\x48\x83\xC4\x28\x31\xC0\xC3",
             "which points at the platform's own memory, not the firmware's to write"),
            ("a store into the platform's own record",
             b"\x48\x8B\x42\x70\xC6\x00\x01\x31\xC0\xC3",
             "bytes at 0x")]:
        folder = copy_images(os.path.join(tmp, name.replace(" ", "_").replace("'", "")))
        patch_entry(os.path.join(folder, "BoardPolicyDxe.efi"), code)
        r = check(name, ["--images", folder], 6, stdout=complaint)
        if name.startswith("a store into the platform") and "into the platform's own memory" not in r.stdout:
            fail(name, "the write is not named as one into the platform's memory", r)
        if sanitizer_report(r.stderr):
            fail(name, "a sanitizer report", r)

    # A token read at a token the database does not hold: the fault names the image's caller,
    # and two runs give the same report byte for byte, whatever address randomisation does.
    token0 = patched_dxe(os.path.join(tmp, "token0"),
                         rb"\xb9\x04\x00\x00\x00(\xe8....\xc6\x47\x03\x00)",
                         lambda m: b"\xb9\x00\x00\x00\x00" + m.group(1))
    if token0:
        first = check("a fault twice", ["--images", token0, "--json"], 6)
        second = run(["--images", token0, "--json"])
        text = run(["--images", token0])
        if "token database: Get8 of token 0" not in first.stdout or \
                "called from BoardPolicyDxe+0x" not in first.stdout:
            fail("a fault twice", "the fault does not name the image's caller", first)
        elif first.stdout != second.stdout:
            fail("a fault twice", "two runs gave different reports", second)
        elif text.returncode != 6 or "0x55" in text.stdout or "0x7F" in text.stdout:
            fail("a fault twice", "the text report names a host address or exits otherwise", text)

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all cases hold")
