#!/usr/bin/env python3
"""boardsim --images --gdb driven by Debian's gdb in batch mode: each image stops at its entry,
takes breakpoints by function, shows arguments, globals, registers and memory, steps, finishes,
watches memory, continues, detaches and is killed; a boot under gdb gives the report it gives
without gdb. The stub answers packets it cannot take with an error, and refuses what it cannot do.

usage: boardsim_gdb_test.py BOARDSIM FIRMWARE_DIR
"""
import json
import os
import re
import socket
import subprocess
import sys
import tempfile
import time

BOARDSIM, FIRMWARE = sys.argv[1], sys.argv[2]
failures = []
scratch = tempfile.mkdtemp(prefix="boardsim_gdb_")


def fail(name, problem, detail=""):
    failures.append(f"{name}: {problem}" + (f"\n{detail[-3000:]}" if detail else ""))


def plain_report():
    r = subprocess.run([BOARDSIM, "--images", FIRMWARE, "--json"], capture_output=True, text=True)
    return r.stdout


def start(module, script):
    """boardsim waiting for gdb; returns the process once the command file is written."""
    if os.path.exists(script):
        os.remove(script)
    process = subprocess.Popen(
        [BOARDSIM, "--images", FIRMWARE, "--gdb", "0", "--gdb-module", module, "--gdb-script",
         script, "--json"], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
    deadline = time.monotonic() + 120
    while not os.path.exists(script) and process.poll() is None and time.monotonic() < deadline:
        time.sleep(0.05)
    return process


def debug(name, module, commands):
    """One gdb session in batch mode; returns (gdb output, boardsim exit status, stdout, stderr)."""
    script = os.path.join(scratch, name + ".gdb")
    process = start(module, script)
    if not os.path.exists(script):
        out, err = process.communicate()
        fail(name, "no gdb command file was written", err)
        return "", process.returncode, out, err
    args = ["gdb", "-nx", "-batch", "-x", script]
    for command in commands:
        args += ["-ex", command]
    try:
        gdb = subprocess.run(args, capture_output=True, text=True, timeout=300)
        shown = gdb.stdout + gdb.stderr
    except subprocess.TimeoutExpired as e:
        shown = f"gdb timed out: {e}"
        process.kill()
    out, err = process.communicate(timeout=300)
    return shown, process.returncode, out, err


REPORT = plain_report()

# Each module, with the session a user runs first: a breakpoint by function, the backtrace with
# arguments and source line, then on to the end of the boot.
for module, function, source in [("pei", "DeviceProgrammingCallback", "device_programming.cpp"),
                                 ("dxe", "CollectOnboardLanMacs", "lan_macs.cpp")]:
    name = f"{module}_break_on_{function}"
    shown, status, out, err = debug(name, module, [f"break {function}", "continue", "bt",
                                                   "delete", "continue"])
    if not re.search(rf"#0  {function} \(\w+=0x[0-9a-f]+", shown):
        fail(name, f"no stop in {function} with its arguments", shown)
    if not re.search(rf"{source}:\d+", shown):
        fail(name, f"no source line in {source}", shown)
    if "exited normally" not in shown:
        fail(name, "gdb did not see the boot end", shown)
    if status != 0 or out != REPORT:
        fail(name, f"exit {status}; the report differs from the one without gdb: {out == REPORT}",
             err)

def session(name, module, commands, expected):
    """A gdb session that must show each (pattern, what) of expected and end the boot with exit 0
    and the report of a run without gdb."""
    shown, status, out, err = debug(name, module, commands)
    for pattern, what in expected:
        if not re.search(pattern, shown):
            fail(name, f"gdb did not show {what} ({pattern})", shown)
    if status != 0 or out != REPORT:
        fail(name, f"exit {status}, or a report other than without gdb", err)


# The PEI image in depth: in a function, an argument and a global (the board-hook PPI, in the
# image's constant data), registers and memory; at its next call's first instruction, finish
# back to the caller with the value returned; a step; a watchpoint on the stack; then on to the
# end. (gdb finds the caller's frame only where the stack holds nothing but the return address:
# the images keep no frame pointer.)
session("pei_inspect_finish_step_watch", "pei", [
    "break SendMasterWriteRead", "continue", "p RequestSize", "p gBoardHookPpi.FixedTrue",
    "info registers eip", "x/2xb Request", "delete", "break *SendMasterWriteRead", "continue",
    "finish", "step", "watch *(int *)$sp", "continue", "delete", "continue"],
    [(r"\$1 = 5", "the argument RequestSize"),
     (r"\$2 = .*0x[0-9a-f]+ <\(anonymous namespace\)::FixedTrue\(\)>",
      "the global's function pointer"),
     (r"eip\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <SendMasterWriteRead", "EIP"),
     (r"0x[0-9a-f]+:\s+0x[0-9a-f]{2}\s+0x[0-9a-f]{2}", "memory"),
     (r"Value returned is \$\d+ = 0", "the value returned"),
     (r"Watchpoint 3: \*\(int \*\)\$sp\s+Old value", "the watchpoint"),
     (r"exited normally", "the end of the boot")])

# The DXE driver: finish out of a function the platform called stops where it returns to the
# platform; detach lets the boot run on to the same report.
session("dxe_finish_to_platform_then_detach", "dxe", [
    "break *CollectOnboardLanMacs", "continue", "p/x *FirstList", "info registers rcx",
    "finish", "detach"],
    [(r"\$1 = 0x[0-9a-f]+", "the first list's first byte"),
     (r"rcx\s+0x[0-9a-f]+", "RCX, the first argument"),
     (r"Value returned is \$\d+ = 0", "the value returned"),
     (r"Detaching|detached", "the detach")])

# kill ends the run: exit 10, no report.
name = "kill"
shown, status, out, err = debug(name, "pei", ["kill"])
if status != 10 or out or "gdb killed the boot" not in err:
    fail(name, f"exit {status} (10 expected), stdout {out[:80]!r}", err)


# The stub against packets gdb would never send: a bad checksum asks again, a packet it cannot
# take is answered with an error, and the session goes on; Ctrl-C stops the running processor.
def exchange(sock, raw, want):
    sock.sendall(raw)
    got = b""
    deadline = time.monotonic() + 30
    while not re.search(want, got) and time.monotonic() < deadline:
        sock.settimeout(max(0.1, deadline - time.monotonic()))
        try:
            chunk = sock.recv(65536)
        except socket.timeout:
            break
        if not chunk:
            break
        got += chunk
    return got


def packet(payload):
    return b"$" + payload + b"#" + b"%02x" % (sum(payload) % 256)


name = "malformed_packets"
process = subprocess.Popen([BOARDSIM, "--images", FIRMWARE, "--gdb", "0", "--json"],
                           stdout=subprocess.PIPE, stderr=subprocess.PIPE)
# The line that names the port (a sanitizer build may say something first).
line, port = "", None
while not port:
    next_line = process.stderr.readline().decode()
    if not next_line:
        break
    line += next_line
    port = re.search(r"127\.0\.0\.1:(\d+)", next_line)
if not port:
    fail(name, "no port announced", line)
    process.kill()
else:
    sock = socket.create_connection(("127.0.0.1", int(port.group(1))))
    cases = [(b"$?#00", rb"-", "a bad checksum"),
             (packet(b"m zz,4"), rb"\$E01#", "memory with a bad address"),
             (packet(b"M0,2:zz"), rb"\$E01#", "a write with bad bytes"),
             (packet(b"P0"), rb"\$E01#", "a register write without a value"),
             (packet(b"Z9,0,1"), rb"\$E01#", "a breakpoint of no kind"),
             (packet(b"m0,4"), rb"\$E14#", "memory where nothing is mapped"),
             (b"$" + b"g" * 20000 + b"#00", rb"\$E01#", "a packet longer than PacketSize"),
             (b"$ab}", None, "an escape cut by the end of the packet"),
             (packet(b"?"), rb"\$S05#", "the stop reason, after all that"),
             (packet(b"c") + b"\x03", rb"\$S02#", "Ctrl-C as the processor runs"),
             (packet(b"D"), rb"\$OK#", "detach")]
    for raw, want, what in cases:
        if want is None:
            sock.sendall(raw)
            continue
        got = exchange(sock, raw, want)
        if not re.search(want, got):
            fail(name, f"{what}: {want!r} expected, got {got[:200]!r}")
    sock.close()
    out, err = process.communicate(timeout=300)
    if process.returncode != 0 or out.decode() != REPORT:
        fail(name, f"after detach: exit {process.returncode}, or a report other than without gdb",
             err.decode())

# What --gdb refuses.
busy = socket.socket()
busy.bind(("127.0.0.1", 0))
busy.listen(1)
for args, message in [
        (["--gdb", "0"], "only the real images run under gdb"),
        (["--images", FIRMWARE, "--gdb", "0", "--sweep", "a=0..1"], "--gdb"),
        (["--images", FIRMWARE, "--gdb", "0", "--fault-sweep"], "--gdb"),
        (["--images", FIRMWARE, "--gdb", str(busy.getsockname()[1])], "cannot listen on"),
        (["--images", FIRMWARE, "--gdb", "0", "--gdb-module", "smm"], "--gdb-module"),
        (["--gdb-module", "dxe"], "--gdb")]:
    r = subprocess.run([BOARDSIM] + args, capture_output=True, text=True, timeout=120)
    if r.returncode != 2 or message not in r.stderr or not r.stderr.startswith("boardsim:"):
        fail("refusal " + " ".join(args), f"exit {r.returncode}", r.stderr)
busy.close()

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("gdb sessions on both images, malformed packets and refusals: ok")
