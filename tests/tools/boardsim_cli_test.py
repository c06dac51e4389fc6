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


def run(args, cwd, stdin=None):
    return subprocess.run([BOARDSIM] + args, cwd=cwd, capture_output=True, text=True, timeout=300,
                          input=stdin if stdin is not None else "")


def check(name, args, status, stderr=None, stdout=None, cwd=None, stdin=None):
    """One case: the exit status, and text that stderr and stdout must hold."""
    r = run(args, cwd, stdin)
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
    check("device", ["--board", "/dev/zero"], 2, stderr="/dev/zero: is a device, not a board file")
    fifo = os.path.join(tmp, "fifo")
    os.mkfifo(fifo)
    check("FIFO", ["--board", fifo], 2, stderr=f"{fifo}: is a FIFO, not a board file")
    check("FIFO as a base", ["--board", board("on_fifo.toml", f'base = "{fifo}"\n[board]\n')], 2,
          stderr=f"{fifo}: is a FIFO, not a board file")
    check("wrong type", ["--board", bad_value], 2,
          stderr=f"boardsim: {bad_value}:4: board.max_boots: \"many\" is not a number")
    check("syntax", ["--board", syntax], 2, stderr=f"boardsim: {syntax}:2:")

    # The command line: every error says "boardsim:" first, an unknown option the nearest one.
    check("misspelt option", ["--bord", "x.toml"], 2,
          stderr="boardsim: unknown option --bord; did you mean --board?\n")
    check("unknown option", ["--zzzzzz"], 2, stderr="boardsim: unknown option --zzzzzz; see boardsim --help")
    check("option without its value", ["--jobs"], 2, stderr="boardsim: --jobs: ")
    check("stray argument", ["extra"], 2, stderr="boardsim: The following argument was not expected: extra")

    # base: a circle of boards file by file, a near miss of the built-in board's name, and base
    # written after a table (where TOML puts it into that table).
    board("circle_a.toml", 'base = "circle_b.toml"\n[board]\n')
    circle_b = board("circle_b.toml", 'base = "circle_a.toml"\n[board]\n')
    check("circle of bases", ["--board", circle_b], 2,
          stderr=f"the boards start from each other in a circle: {os.path.realpath(circle_b)} -> "
                 f"{os.path.realpath(os.path.join(tmp, 'circle_a.toml'))} -> {os.path.realpath(circle_b)}")
    check("base in another case", ["--board", board("upper.toml", 'base = "Default"\n')], 2,
          stderr='did you mean "default" (the built-in board)?')
    check("base after a table", ["--board", board("late.toml", '[board]\nname = "x"\nbase = "default"\n')], 2,
          stderr="late.toml:3: board.base: base is the board file's own key: it must come before the first table")

    # "-": the board from standard input, a trace or serial log to standard output (the summary
    # line then goes to standard error); one output at a time, and not beside the report.
    check("board from standard input", ["--board", "-", "--json"], 0, stdin='base = "default"\n[tokens]\n3 = 5\n',
          stdout='"source": "<standard input>"')
    check("empty standard input", ["--board", "-"], 2, stderr="boardsim: <standard input>: is empty")
    check("broken board on standard input", ["--board", "-"], 2, stdin="[board]\nmax_boots = \"many\"\n",
          stderr="boardsim: <standard input>:2: board.max_boots:")
    check("trace to standard output", ["--trace", "-"], 0, stdout='{"displayTimeUnit":"ns","traceEvents":[',
          stderr="summary: 1 boot, 0 resets, last boot completed")
    check("trace to standard output beside the report", ["--trace", "-", "--json"], 2,
          stderr="boardsim: --json: standard output holds the trace (given as -)")
    check("two outputs to standard output", ["--trace", "-", "--serial-log", "-"], 2,
          stderr="standard output takes one of them")

    # --print-board: the resolved board, each value with where it came from.
    over = board("over.toml", 'base = "default"\n[pcie.functions."43:00.1"]\nid = 0x15728086\n')
    check("print board: a --set", ["--print-board", "--set", "tokens.1=0x10"], 0,
          stdout="--set tokens.1=0x10")
    check("print board: the overlay's line", ["--print-board", "--board", over], 0,
          stdout=f"{over}:3")
    check("print board: the base's line", ["--print-board", "--board", over], 0,
          stdout="<embedded default board>:")
    check("print board: a default", ["--print-board"], 0, stdout="bounds.wall_seconds = 60")
    check("print board and boot", ["--print-board", "--json"], 2, stderr="--json: --print-board cannot honour it")
    check("print board: functions by address", ["print-board", "--board", over], 0,
          stdout='pcie.functions."43:00.1".id = 0x15728086')

    # print-board --toml of every board in boards/ reads back to a board that boots to the same
    # report (but for the board's own source and bases), without a warning.
    import json

    def report_of(path):
        r = run(["--board", path, "--json"], None)
        report = json.loads(r.stdout) if r.returncode in (0, 3, 4, 5, 6) else {}
        report.pop("board", None)
        return r.stderr, report

    for name in sorted(os.listdir(BOARDS)):
        if not name.endswith(".toml"):
            continue
        path = os.path.join(BOARDS, name)
        printed = run(["print-board", "--toml", "--board", path], None)
        again = board("printed_" + name, printed.stdout)
        stderr, report = report_of(again)
        if printed.returncode != 0 or report != report_of(path)[1] or "warning" in stderr.replace(
                "WARNING: ASan", ""):
            failures.append(f"print-board --toml of {name} does not read back to the same board "
                            f"(exit {printed.returncode}; stderr {stderr!r})")

    # An overlay takes a function of its base out by its address.
    removed = board("removed.toml", 'base = "default"\n[pcie.functions."43:00.0"]\nremove = true\n')
    r = run(["--board", removed, "--json"], None)
    addresses = [f["address"] for f in json.loads(r.stdout)["boots"][0]["pcie"]["functions"]] if r.returncode == 0 else []
    if "43:00.0" in addresses or "43:00.1" not in addresses:
        failures.append(f"remove = true: the functions are {addresses}")

    # Messages that say what to do.
    check("unquoted string", ["--board", board("unquoted.toml", 'base = "default"\n[[pcie.functions]]\nnic = broadcom-165f\n')],
          2, stderr='strings are quoted, as nic = "broadcom-165f"')
    check("bytes as one number's text", ["--board", board("hexbytes.toml", '[i2c]\ninput_a = "0x0A"\n')], 2,
          stderr='i2c.input_a: "0x0A" is not hex text; write bytes as hex text, "0A 0B", or as an array, [0x0A, 0x0B]')
    check("images missing", ["--images", tmp], 2, stderr="(make images builds them into build/release/firmware)")
    replacing = board("replacing.toml", 'base = "default"\n[[pcie.functions]]\nbus = 0x43\ndevice = 0\n'
                                        'function = 1\nkind = "endpoint"\nid = 0x15728086\nclass_code = 0x020000\n')
    check("an overlay that replaces every function", ["--board", replacing], 0,
          stderr=f"boardsim: warning: {replacing}:2: [[pcie.functions]] replaces all 14 entries of the base "
                 'with these 1; to change one, patch it by index ([pcie.functions.3]) or by address '
                 '([pcie.functions."43:00.1"])')
    check("a board from nothing", ["--board", board("nothing.toml", '[board]\nname = "bare"\n')], 0,
          stderr="has no base and describes no PCIe function: it starts from the empty board")

    # --set: the checks of a file, the option named instead of a file.
    check("set out of range", ["--set", "setup.byte_4062=256"], 2,
          stderr="boardsim: --set setup.byte_4062=256: setup.byte_4062: must be at most 0xFF")
    check("set without a value", ["--set", "tokens.1"], 2, stderr="is KEY=VALUE")
    check("set that clashes with the file", ["--set", "pcie.functions.4.function=0"], 2,
          stderr="boardsim: --set pcie.functions.4.function=0: pcie.functions[4].bus: 43:00.0 is described "
                 "twice (with <embedded default board>:")
    check("set a misspelt key", ["--set", "i2c.inptu_a=1"], 2,
          stderr="--set i2c.inptu_a=1: i2c.inptu_a: [i2c] has no key \"inptu_a\"; did you mean \"input_a\"?")

    # How the run ended: the exit status and the summary line that ends the text report.
    halting = os.path.join(BOARDS, "heap_list_install_halt.toml")
    resetting = os.path.join(BOARDS, "nic_missing.toml")
    check("completed", [], 0, stdout="summary: 1 boot, 0 resets, last boot completed, host build, release driver build\n")
    check("resets, then completed", ["--board", resetting], 0,
          stdout="summary: 4 boots, 3 resets, last boot completed")
    check("halt", ["--board", halting], 3,
          stdout="summary: 1 boot, 0 resets, last boot halted (AssertHalt 0x00070268)")
    check("halt, as JSON", ["--board", halting, "--json"], 3, stdout='"outcome": "halt"')
    check("reset loop cut off", ["--board", resetting, "--set", "board.max_boots=2"], 4,
          stdout="summary: 2 boots, 2 resets, last boot reset, cut off at max_boots")
    # A degraded boot completes; its warnings are listed and counted, and fail the run on request.
    late_bmc = ["--set", "bmc.ready_after_ms=30000"]
    check("warnings", late_bmc, 0,
          stdout="summary: 1 boot, 0 resets, last boot completed, 4 warnings, host build, release driver build")
    check("warnings listed", late_bmc, 0,
          stdout="  warnings\n    callback-error: DeviceProgrammingCallback returned EFI_NOT_READY\n")
    check("fail on warning", late_bmc + ["--fail-on-warning"], 7, stdout="4 warnings")
    check("fail on warning, as JSON", late_bmc + ["--fail-on-warning", "--json"], 7,
          stdout='"kind": "peer-silent"')
    check("fail on warning, none", ["--fail-on-warning"], 0)
    # One command per job: each --help lists its own options only; the mode flags of before
    # commands run the same job with the same output and exit status.
    for command, has, lacks in [("sweep", ["--sweep", "--show", "--shard", "--jobs"], ["--gdb", "--expect"]),
                                ("boot", ["--gdb", "--expect", "--fail-on-warning"], ["--sweep", "--shard"]),
                                ("diff", ["--ignore"], ["--board", "--sweep"]),
                                ("print-board", ["--toml", "--board"], ["--json", "--gdb"])]:
        text = run([command, "--help"], None).stdout
        for option in has:
            if option not in text:
                failures.append(f"{command} --help lacks {option}")
        for option in lacks:
            if option + " " in text:
                failures.append(f"{command} --help lists {option}")
    for before, now in [(["--sweep", "i2c.input_a=0..3"], ["sweep", "--sweep", "i2c.input_a=0..3"]),
                        (["--describe", "pcie"], ["describe", "pcie"]),
                        (["--print-board", "--set", "tokens.1=0"], ["print-board", "--set", "tokens.1=0"]),
                        (["--set", "bmc.ready_after_ms=30000", "--fail-on-warning"],
                         ["boot", "--set", "bmc.ready_after_ms=30000", "--fail-on-warning"]),
                        (["--merge", empty], ["merge", empty])]:
        a, b = run(before, None), run(now, None)
        if (a.returncode, a.stdout) != (b.returncode, b.stdout):
            failures.append(f"boardsim {' '.join(before)} (exit {a.returncode}) does not do what "
                            f"boardsim {' '.join(now)} (exit {b.returncode}) does")
    check("an option of another command", ["sweep", "--sweep", "a", "--gdb", "1"], 2,
          stderr="--gdb: sweep cannot honour it")

    # The README's table of warnings has every kind --help lists.
    help_text = run(["boot", "--help"], None).stdout
    kinds = help_text.split("Warnings (--fail-on-warning):\n")[1].split("\n\n")[0].split("\n")
    with open(os.path.join(SOURCE, "README.md")) as f:
        readme = f.read()
    for line in kinds:
        kind = line.split()[0] if line.strip() else ""
        if kind and f"| `{kind}` |" not in readme:
            failures.append(f"README.md lists no warning {kind}")
    # Degraded boots that complete: the presence check giving up, a MAC that came back as zeros.
    check("fail on warning: presence gave up",
          ["--board", os.path.join(BOARDS, "nic_missing.toml"), "--fail-on-warning"], 7,
          stdout="    presence-gave-up: the presence check gave up on LAN port 1 (")
    check("fail on warning: a MAC of zeros",
          ["--set", 'pcie.functions."84:00.2".vpd_never_completes=true', "--fail-on-warning"], 7,
          stdout="    mac-all-zeros: LAN port 3 reported 00:00:00:00:00:00")
    check("the BMC's readiness in time", ["--set", "bmc.ready_after_ms=500"], 0,
          stdout="BMC: answers after 500 ms;")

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
    check("expected file empty", ["--expect", empty], 2, stderr=f"{empty}: is empty, not a stored report")
    check("expected file not JSON", ["--expect", syntax], 2, stderr=f"{syntax}: is not JSON: line 1, column 2:")
    check("update without expect", ["--update-expected"], 2, stderr="--update-expected")
    check("expected file a FIFO", ["--expect", fifo], 2, stderr=f"{fifo}: is a FIFO, not a stored report")
    check("expected file a device", ["--expect", "/dev/zero"], 2, stderr="is a device, not a stored report")
    deep = board("deep.json", "[" * 100000 + "]" * 100000)
    check("expected file nested without end", ["--expect", deep], 2,
          stderr=f"{deep}: nests deeper than 64 levels")
    check("shard nested without end", ["--merge", deep], 2, stderr=f"{deep}: nests deeper than 64 levels")

    # Outputs that cannot be written: exit status 8 with the output named, whatever the run did.
    def lost(name, args, output, full_stdout=False):
        with open("/dev/full", "w") as full:
            r = subprocess.run([BOARDSIM] + args, stdout=full if full_stdout else subprocess.DEVNULL,
                               stderr=subprocess.PIPE, text=True, timeout=300)
        message = f"boardsim: {output}: cannot be written: No space left on device"
        if r.returncode != 8 or message not in r.stderr:
            failures.append(f"{name}: exit status {r.returncode}, expected 8 and {message!r}\n"
                            f"  stderr: {r.stderr[-600:]!r}")

    lost("text report", [], "standard output", full_stdout=True)
    lost("JSON report", ["--json"], "standard output", full_stdout=True)
    lost("report of a halting board", ["--board", halting], "standard output", full_stdout=True)
    lost("sweep summary", ["--sweep", "i2c.input_a=0..3"], "standard output", full_stdout=True)
    lost("trace", ["--trace", "/dev/full"], "/dev/full")
    lost("stored report", ["--expect", "/dev/full", "--update-expected"], "/dev/full")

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
    # Any byte a board file puts into the report: escaped in the text, JSON in the JSON.
    check("a NUL in a name, as text", ["--set", 'board.name="ab\\u0000cd"'], 0,
          stdout="board: ab\\x00cd (")
    check("a NUL in a name, as JSON", ["--set", 'board.name="ab\\u0000cd"', "--json"], 0,
          stdout='"name": "ab\\u0000cd"')

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all cases hold")
