#!/usr/bin/env python3
"""boardsim --images --gdb driven by Debian's gdb in batch mode: each image stops at its entry,
takes breakpoints by function (every function of both twins by its plain name), shows true
backtraces with arguments, globals, registers and memory, steps, finishes from inside a function,
watches memory, goes backwards (reverse-continue to a breakpoint and to the last write of a
watched byte, reverse-finish, reverse-step), answers monitor commands, runs an INT3 gdb writes
where the processor stands, continues, detaches and is killed; a boot under gdb gives the report
it gives without gdb, also after going back. No process of a --gdb run outlives a signal to it.
The stub answers packets it cannot take with an error, and refuses what it cannot do.

usage: boardsim_gdb_test.py BOARDSIM FIRMWARE_DIR
"""
import json
import os
import re
import signal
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

# True frames: the whole chain of calls down from the platform's call, with the arguments the
# debug information has, at a breakpoint and twenty-five instructions on (in the callee's
# prologue); finish from inside a function, with another frame selected, returns to its caller.
def chain(first):
    """The frames from ReadVpdMac down to the platform's call, numbered from `first`."""
    frames = [r"ReadVpdMac", r"\(anonymous namespace\)::FillFromVpd",
              r"StoreLanMac \(PortIndex=(?:PortIndex@entry=)?3 ",
              r"\(anonymous namespace\)::StoreSecondListPort", r"CollectOnboardLanMacs",
              r"platform \(\)"]
    return "".join((rf"#{first + i}  " + ("" if first + i == 0 else r"0x[0-9a-f]+ in ")) + f +
                   r".*\n" for i, f in enumerate(frames))


session("dxe_true_frames", "dxe", [
    "break ReadVpdMac", "continue", "bt", "stepi 25", "bt", "frame 1", "finish", "delete",
    "continue"],
    [(chain(0), "the chain of calls from the breakpoint"),
     (r"#0  FindVpdCapability .*\n" + chain(1), "the chain twenty-five instructions on"),
     (r"#1  0x[0-9a-f]+ in ReadVpdMac .*\n.*\n\(anonymous namespace\)::FillFromVpd \(",
      "finish from ReadVpdMac to FillFromVpd")])
session("pei_true_frames", "pei", [
    "break SendMasterWriteRead", "continue", "bt", "delete", "continue"],
    [(r"#0  SendMasterWriteRead .*\n#1  0x[0-9a-f]+ in DeviceProgrammingCallback .*\n"
      r"#2  0x[0-9a-f]+ in platform \(\)\n", "DeviceProgrammingCallback as the caller")])

# Backwards: the second stop in StoreLanMac (LAN port 2) goes back to the first (port 1) and on
# to the second again; reverse-finish lands in the caller; a watchpoint on the second list's
# count, then reverse-continue, stops where it was last written; the boot then ends with the
# report of a run without gdb.
session("dxe_reverse", "dxe", [
    "break StoreLanMac", "continue", "continue", "p PortIndex", "reverse-continue", "p PortIndex",
    "continue", "p PortIndex", "reverse-finish", "delete", "watch -l *Count", "reverse-continue",
    "reverse-stepi", "monitor icount", "delete", "continue"],
    [(r"\$1 = 2 .*\n(?:.*\n)*?Breakpoint 1, StoreLanMac \(PortIndex=1 .*\n(?:.*\n)*?\$2 = 1 ",
      "reverse-continue back to LAN port 1"),
     (r"\$3 = 2 ", "LAN port 2 again, going forward"),
     (r"Breakpoint 1, StoreLanMac \(PortIndex=PortIndex@entry=2 .*\n.*\n\$3 = 2 .*\n"
      r"0x[0-9a-f]+ in \(anonymous namespace\)::StoreSecondListPort",
      "reverse-finish into StoreSecondListPort"),
     (r"Hardware watchpoint 2: -location \*Count\s+Old value = .*\s+New value = .*\n"
      r"(?:.*\n)?.*CollectOnboardLanMacs", "the last write of the count, in CollectOnboardLanMacs"),
     (r"\d+ instructions since power-on; reverse execution goes back to 0", "monitor icount"),
     (r"exited normally", "the end of the boot")])

# Both modules in one session: a breakpoint in each stops, the architecture follows the processor;
# going back in the DXE driver stops where the processor came to it, and forward again reaches
# the same breakpoint.
session("both_modules", "both", [
    "break DeviceProgrammingCallback", "break CollectOnboardLanMacs", "continue", "bt",
    "continue", "bt", "info registers rip", "reverse-continue", "continue", "delete", "continue"],
    [(r"Breakpoint 1, DeviceProgrammingCallback .*\n(?:.*\n)*?#1  0x[0-9a-f]+ in platform",
      "the stop in the PEI module"),
     (r"Breakpoint 2, CollectOnboardLanMacs .*\n(?:.*\n)*?#1  0x[0-9a-f]+ in platform",
      "the stop in the DXE driver"),
     (r"rip\s+0x[0-9a-f]+\s+0x[0-9a-f]+ <CollectOnboardLanMacs", "RIP: the x86-64 registers"),
     (r"No more reverse-execution history\.\n(?:.*\n)*?Breakpoint 2, CollectOnboardLanMacs",
      "the history of the DXE driver, and the breakpoint again")])

# Monitor commands.
session("pei_monitor", "pei", [
    "monitor help", "monitor phase", "monitor tokens", "monitor boot", "monitor icount",
    "monitor calls", "monitor nonsense", "continue"],
    [(r"monitor commands of the virtual board:", "monitor help"),
     (r"pei: BoardDetectPei entry, at [\d.]+ ms of virtual time", "monitor phase"),
     (r"boot 0 of the run", "monitor boot"),
     (r"0 instructions since power-on", "monitor icount"),
     (r"#0 0x[0-9a-f]+ in BoardDetectPeiEntry \(0x[0-9a-f]+\)\n#1 0x[0-9a-f]+ in platform",
      "monitor calls"),
     (r"no monitor command \"nonsense\"", "an unknown command")])

# An INT3 written where the processor stands is the next instruction: a stop, and run, a fault.
name = "int3_where_the_processor_stands"
shown, status, out, err = debug(name, "pei", ["set {unsigned char}$pc = 0xcc", "continue",
                                              "continue"])
if not re.search(r"SIGTRAP.*\n(?:.*\n)*?.*BoardDetectPeiEntry", shown) or status != 6:
    fail(name, f"no stop at the INT3, or exit {status} (6 expected)", shown)

# Every function of both twins by its plain name, and the one the compiler inlined everywhere.
for image in ("BoardDetectPei", "BoardPolicyDxe"):
    twin = os.path.join(FIRMWARE, image + ".debug.efi")
    config = json.load(open(os.path.join(FIRMWARE, "images.json")))
    symbols = subprocess.run([config["images"][image]["nm"], "--defined-only", twin],
                             capture_output=True, text=True, check=True).stdout
    # gdb drops the underscore the IA-32 convention puts in front of a C name.
    functions = sorted({line.split(" ", 2)[2].split("::")[-1].removeprefix(
        "_" if image == "BoardDetectPei" else "") for line in symbols.splitlines()
        if line.split(" ")[1] in "tT"})
    mangled = [f for f in functions if f.startswith("?")]
    if mangled or len(functions) < 15:
        fail(f"{image}_plain_names", f"{len(functions)} functions, mangled: {mangled[:5]}")
    if image == "BoardPolicyDxe":
        functions.append("ScanVpdKeywords")
    args = ["gdb", "-nx", "-batch", "-ex", "file " + twin]
    for f in functions:
        args += ["-ex", "break " + f]
    args += ["-ex", "info functions"]
    r = subprocess.run(args, capture_output=True, text=True, timeout=300)
    resolved = len(re.findall(r"^Breakpoint \d+ at ", r.stdout, re.M))
    if resolved != len(functions) or "?" in r.stdout.split("All defined functions:")[-1]:
        fail(f"{image}_break_every_function", f"{resolved} of {len(functions)} resolved",
             r.stdout + r.stderr)


# No process of a --gdb run outlives it: a signal to boardsim takes its workers with it, gdb
# connected or not; the run's status is the signal's (128 + N to a shell).
def descendants(pid):
    children = []
    for entry in os.listdir("/proc"):
        if entry.isdigit():
            try:
                with open(f"/proc/{entry}/stat") as f:
                    fields = f.read().rsplit(")", 1)[1].split()
            except OSError:
                continue
            if int(fields[1]) == pid:
                children.append(int(entry))
    return children + [g for c in children for g in descendants(c)]


def alive(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            return f.read().rsplit(")", 1)[1].split()[0] != "Z"
    except OSError:
        return False


for sig, connected in [(signal.SIGTERM, False), (signal.SIGKILL, True), (signal.SIGINT, True)]:
    name = f"{signal.Signals(sig).name}_{'connected' if connected else 'waiting'}"
    script = os.path.join(scratch, name + ".gdb")
    process = start("dxe", script)
    sock = None
    if connected:
        port = re.search(r"127\.0\.0\.1:(\d+)", open(script).read()).group(1)
        sock = socket.create_connection(("127.0.0.1", int(port)))
        sock.sendall(b"$?#3f")  # the stop reason: the process that serves gdb is up
        sock.recv(64)
    family = descendants(process.pid)
    process.send_signal(sig)
    process.wait(timeout=30)
    deadline = time.monotonic() + 2
    while any(alive(p) for p in family) and time.monotonic() < deadline:
        time.sleep(0.05)
    left = [p for p in family if alive(p)]
    if left or not family or process.returncode != -sig:
        fail(name, f"status {process.returncode}, {len(family)} workers, still alive: {left}")
    if sock:
        sock.close()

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
        (["--images", FIRMWARE, "--gdb", "0", "--gdb-module", "both"], "--gdb-script"),
        (["--gdb-module", "dxe"], "--gdb")]:
    r = subprocess.run([BOARDSIM] + args, capture_output=True, text=True, timeout=120)
    if r.returncode != 2 or message not in r.stderr or not r.stderr.startswith("boardsim:"):
        fail("refusal " + " ".join(args), f"exit {r.returncode}", r.stderr)
busy.close()

if failures:
    print("\n\n".join(failures))
    sys.exit(1)
print("gdb sessions on both images, malformed packets and refusals: ok")
