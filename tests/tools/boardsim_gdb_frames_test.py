#!/usr/bin/env python3
"""gdb's backtrace against the emulator's shadow call stack, on both images in one session
(--gdb-module both): gdb_frames_check.py stops the processor thousands of times through the
whole run (every instruction at first, then sampled) and compares every frame's program counter
and function with the calls the processor made. Every stop must agree, and there must be 1,000
stops or more.

usage: boardsim_gdb_frames_test.py BOARDSIM FIRMWARE_DIR
"""
import os
import re
import subprocess
import sys
import tempfile
import time

BOARDSIM, FIRMWARE = sys.argv[1], sys.argv[2]
CHECK = os.path.join(os.path.dirname(os.path.abspath(__file__)), "gdb_frames_check.py")
scratch = tempfile.mkdtemp(prefix="boardsim_gdb_frames_")
failures, total = [], 0
for module in ("both",):
    script = os.path.join(scratch, module + ".gdb")
    process = subprocess.Popen([BOARDSIM, "--images", FIRMWARE, "--gdb", "0", "--gdb-module", module,
                                "--gdb-script", script, "--json"],
                               stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(script) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    gdb = subprocess.run(["gdb", "-nx", "-batch", "-x", script, "-ex", f"source {CHECK}"],
                         capture_output=True, text=True, timeout=600)
    process.wait(timeout=120)
    shown = gdb.stdout + gdb.stderr
    result = re.search(r"frames: (\d+) stops, (\d+) functions, (\d+) mismatches", shown)
    if not result:
        failures.append(f"{module}: no result from the check\n{shown[-3000:]}")
        continue
    stops, functions, mismatches = map(int, result.groups())
    total += stops
    print(f"{module}: {stops} stops in {functions} functions, {mismatches} mismatches")
    if mismatches or functions < 10:
        failures.append(f"{module}: {mismatches} mismatches, {functions} functions\n"
                        f"{shown[result.end():][:6000]}")
if total < 1000:
    failures.append(f"only {total} stops in both images")
if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print(f"gdb's frames equal the shadow call stack at all {total} stops")
