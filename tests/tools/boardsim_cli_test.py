#!/usr/bin/env python3
"""boardsim as scripts and CI jobs use it: the exit status of every kind of outcome and of every
kind of bad input, and the message that goes with it.

usage: boardsim_cli_test.py BOARDSIM SOURCE_DIR
"""
import os
import subprocess
import sys
import tempfile

BOARDSIM, SOURCE = sys.argv[1], sys.argv[2]
BOARDS = os.path.join(SOURCE, "boards")

failures = []


def run(args, cwd):
    return subprocess.run([BOARDSIM] + args, cwd=cwd, capture_output=True, text=True, timeout=300)


def check(name, args, status, stderr=None, stdout=None, cwd=None):
    """One case: the exit status, and text that stderr and stdout must hold."""
    r = run(args, cwd)
    problems = []
    if r.returncode != status:
        problems.append(f"exit status {r.returncode}, expected {status}")
    if stderr is not None and stderr not in r.stderr:
        problems.append(f"stderr lacks {stderr!r}")
    if stdout is not None and stdout not in r.stdout:
        problems.append(f"stdout lacks {stdout!r}")
    if problems:
        failures.append(f"{name}: {'; '.join(problems)}\n  stderr: {r.stderr[-600:]!r}\n"
                        f"  stdout tail: {r.stdout[-300:]!r}")


with tempfile.TemporaryDirectory() as tmp:
    def board(name, text):
        path = os.path.join(tmp, name)
        with open(path, "w") as f:
            f.write(text)
        return path

    empty = board("empty.toml", "")
    bad_value = board("bad_value.toml", "[board]\nname = \"x\"\n\nmax_boots = \"many\"\n")
    syntax = board("syntax.toml", "[board]\nname = = 3\n")
    overlay = board("overlay.toml", "base = \"default\"\n[i2c]\ninput_b = [0x00]\n")

    # Usage errors: whatever the command-line library numbers them, exit status 2.
    check("unknown flag", ["--bogus"], 2, stderr="--bogus")
    check("option without its value", ["--board"], 2, stderr="--board")
    check("value not among the choices", ["--sweep", "c"], 2, stderr="--sweep")
    check("help", ["--help"], 0, stdout="--set")
    check("unknown trace category", ["--trace", os.path.join(tmp, "t.json"), "--trace-filter",
                                     "ipmi,ipmii"], 2,
          stderr='boardsim: --trace-filter: "ipmii" is no trace category; the categories are '
                 'phase, module, pei, dxe, pcd, ipmi, i2c, device, io, mmio, msr, tsc, cpu')
    check("trace filter without a trace", ["--trace-filter", "ipmi"], 2, stderr="--trace")

    # Board files that cannot be used: the file and the reason, exit status 2.
    check("directory", ["--board", tmp], 2, stderr=f"boardsim: {tmp}: is a directory")
    check("empty file", ["--board", empty], 2, stderr=f"boardsim: {empty}: is empty")
    check("missing file", ["--board", os.path.join(tmp, "none.toml")], 2,
          stderr="cannot be read: No such file or directory")
    check("endless file", ["--board", "/dev/zero"], 2, stderr="is larger than 1024 KiB")
    check("wrong type", ["--board", bad_value], 2,
          stderr=f"boardsim: {bad_value}:4: board.max_boots: \"many\" is not a number")
    check("syntax", ["--board", syntax], 2, stderr=f"boardsim: {syntax}:2:")

    # --set: the checks of a file, the option named instead of a file.
    check("set out of range", ["--set", "setup.byte_4062=256"], 2,
          stderr="boardsim: --set setup.byte_4062=256: setup.byte_4062: must be at most 0xFF")
    check("set without a value", ["--set", "tokens.1"], 2, stderr="is KEY=VALUE")
    check("set a misspelt key", ["--set", "i2c.inptu_a=1"], 2,
          stderr="--set i2c.inptu_a=1: i2c.inptu_a: [i2c] has no key \"inptu_a\"; did you mean \"input_a\"?")

    # How the run ended: the exit status and the summary line that ends the text report.
    halting = os.path.join(BOARDS, "heap_list_install_halt.toml")
    resetting = os.path.join(BOARDS, "nic_missing.toml")
    check("completed", [], 0, stdout="summary: 1 boot, 0 resets, last boot completed, release driver build\n")
    check("resets, then completed", ["--board", resetting], 0,
          stdout="summary: 4 boots, 3 resets, last boot completed")
    check("halt", ["--board", halting], 3,
          stdout="summary: 1 boot, 0 resets, last boot halted (AssertHalt 0x00070268)")
    check("halt, as JSON", ["--board", halting, "--json"], 3, stdout='"outcome": "halt"')
    check("reset loop cut off", ["--board", resetting, "--set", "board.max_boots=2"], 4,
          stdout="summary: 2 boots, 2 resets, last boot reset, cut off at max_boots")

    # Golden reports: exit status 1 and every difference; --update-expected writes the file.
    expected = os.path.join(tmp, "expected.json")
    check("update expected", ["--expect", expected, "--update-expected"], 0, stderr="written")
    check("matches", ["--expect", expected], 0, stdout="the report matches")
    check("differs", ["--expect", expected, "--set", "i2c.input_a=[0x0A]"], 1,
          stdout="  /boots/0/tokens/4: expected 12, got 5")
    check("halting board matches its report", ["--board", halting, "--expect", expected, "--update-expected"], 0)
    check("halting board compared", ["--board", halting, "--expect", expected], 0)
    check("expected file missing", ["--expect", os.path.join(tmp, "none.json")], 2,
          stderr="none.json: cannot be read")
    check("expected file not JSON", ["--expect", empty], 2, stderr="is not JSON")
    check("update without expect", ["--update-expected"], 2, stderr="--update-expected")

    # The schema, the version.
    check("describe", ["--describe"], 0, stdout="max_boots = integer 1..64; default 8")
    check("describe a table", ["--describe", "pcie"], 0, stdout="[[pcie.functions]]")
    check("describe an unknown table", ["--describe", "pcei"], 2, stderr="no such table (did you mean \"pcie\"?); the tables are board, tokens")
    check("markdown without describe", ["--markdown"], 2, stderr="--markdown")
    check("version", ["--version"], 0, stdout="boardsim ")

    # Boards that boot.
    check("overlay of the default board", ["--board", overlay], 0,
          stdout="starting from default")
    check("set on the default board", ["--set", "tokens.1=0", "--set", "i2c.input_a=[0x0A]"], 0,
          stdout="--set i2c.input_a=[0x0A]")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all cases hold")
