#!/usr/bin/env python3
"""boardsim --images with images that misbehave: code that loops ends its boot as a "hang" finding
within the board's bounds (instructions, wall-clock time), the fault sweep's recording boot
included; an emulator that takes its process down ends the run as a finding naming the board,
never the tool; a byte that is not UTF-8 in the image's data reaches the report escaped.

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

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all cases hold")
