#!/usr/bin/env python3
"""boardsim sweeps as scripts, CI matrices and engineers at a terminal use them: every combination
of the swept keys booted once and grouped by outcome, the same summary whatever the number of
worker processes or shards, the fields --show names, options a sweep cannot honour refused, and
the progress bar drawn only on a terminal.

usage: boardsim_sweep_test.py BOARDSIM
"""
import json
import os
import pty
import re
import subprocess
import sys
import tempfile

BOARDSIM = sys.argv[1]
SOURCE = os.path.dirname(os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
failures = []

# A small product: four values of input byte A times two of input byte B.
PRODUCT = ["--sweep", "i2c.input_a=0..3", "--sweep", "i2c.input_b=0,0x09"]


def run(args, **kw):
    return subprocess.run([BOARDSIM] + args, capture_output=True, text=True, timeout=600, **kw)


def fail(name, why, r=None):
    tail = f"\n  stderr: {r.stderr[-600:]!r}\n  stdout: {r.stdout[-300:]!r}" if r else ""
    failures.append(f"{name}: {why}{tail}")


def summary(name, args):
    r = run(args + ["--json"])
    if r.returncode != 0:
        fail(name, f"exit status {r.returncode}", r)
        return None
    return r.stdout


def refused(name, args, stderr):
    """Bad input: exit status 2 and a message naming what is wrong."""
    r = run(args)
    if r.returncode != 2 or stderr not in r.stderr:
        fail(name, f"exit status {r.returncode}, expected 2 and {stderr!r} on stderr", r)


# The board inputs decode into tokens: 4 is A's low nibble reversed, 446 and 447 are B's bits 0-2
# and 3-5. So each board's outcome shows which values it was booted with.
def reversed_nibble(a):
    return ((a & 1) << 3) | ((a & 2) << 1) | ((a & 4) >> 1) | ((a & 8) >> 3)


text = summary("product", PRODUCT + ["--show", "tokens"])
if text:
    s = json.loads(text)
    points = [tuple(p) for g in s["outcomes"] for p in g["points"]]
    expected = [(a, b) for a in range(4) for b in (0, 9)]
    if sorted(points) != expected or s["boards"] != 8:
        fail("product", f"boards {sorted(points)}, expected every pair of {expected}")
    for g in s["outcomes"]:
        if g["boards"] != len(g["points"]) or list(g["outcome"]) != ["tokens"]:
            fail("product", f"group {g} does not count its boards or holds more than the tokens")
        tokens = g["outcome"]["tokens"]
        for a, b in g["points"]:
            want = {"4": reversed_nibble(a), "446": b & 7, "447": (b >> 3) & 7}
            if any(tokens[t] != v for t, v in want.items()):
                fail("product", f"board A={a} B={b} led to tokens {tokens}, expected {want}")
    firsts = [g["points"][0] for g in s["outcomes"]]
    if firsts != sorted(firsts, key=lambda p: expected.index(tuple(p))):
        fail("product", f"outcomes not in the order of their first board: {firsts}")

    # The same summary from worker processes, and from shards run apart and merged in any order.
    if summary("jobs", PRODUCT + ["--show", "tokens", "--jobs", "3"]) != text:
        fail("jobs", "--jobs 3 gives another summary than one process")
    with tempfile.TemporaryDirectory() as tmp:
        shards = []
        for k in (3, 1, 2):
            shard = summary(f"shard {k}/3", PRODUCT + ["--show", "tokens", "--shard", f"{k}/3", "--jobs", "2"])
            if shard is None:
                break
            if json.loads(shard)["shard"]["index"] != k:
                fail(f"shard {k}/3", "does not say which shard it is")
            shards.append(os.path.join(tmp, f"shard{k}.json"))
            with open(shards[-1], "w") as f:
                f.write(shard)
        else:
            merged = run(["--merge"] + shards + ["--json"])
            if merged.returncode != 0 or merged.stdout != text:
                fail("merge", "the merged shards differ from the sweep run whole", merged)
            whole_text = run(PRODUCT + ["--show", "tokens"]).stdout
            if run(["--merge"] + shards).stdout != whole_text:
                fail("merge", "the merged text summary differs from the sweep run whole")
            refused("merge with a shard missing", ["--merge"] + shards[:2], "shard 2/3 is missing")
            refused("merge with a shard twice", ["--merge"] + shards + shards[:1], "shard 3/3 is given twice")
            other = os.path.join(tmp, "other.json")
            with open(other, "w") as f:
                f.write(summary("other sweep", ["--sweep", "i2c.input_a=0..3", "--show", "tokens", "--shard", "1/3"]))
            refused("merge of two sweeps", ["--merge", other] + shards[1:], "are not of one sweep")
            # Shards of one sweep run alike or not at all: another board (a --set), or no
            # fingerprint of what ran, is refused, naming the field.
            changed = os.path.join(tmp, "changed.json")
            with open(changed, "w") as f:
                f.write(summary("changed board", PRODUCT + ["--show", "tokens", "--shard", "2/3",
                                                           "--set", "tokens.3=0"]) or "")
            refused("merge of shards of two boards", ["--merge", shards[0], changed, shards[2]],
                    "--merge: the shards were not run alike: their fingerprints' \"board\" differ")
            bare = os.path.join(tmp, "bare.json")
            with open(shards[1]) as f:
                part = json.load(f)
            del part["fingerprint"]
            with open(bare, "w") as f:
                json.dump(part, f)
            refused("merge of a shard without a fingerprint", ["--merge", shards[0], bare, shards[2]],
                    "a shard has no fingerprint")
            refused("merge of a file that is not JSON", ["--merge", __file__], "is not JSON")
            refused("merge with a board", ["--merge"] + shards + ["--board", __file__], "--board: --merge cannot honour it")

            # Hand-edited shards: every field is checked against the sweep before anything is
            # sized from it, and every board must be there exactly once, in its own shard.
            def edited(name, change):
                parts = []
                for path in shards:
                    with open(path) as f:
                        parts.append(json.load(f))
                change(parts)
                paths = []
                for k, part in enumerate(parts):
                    paths.append(os.path.join(tmp, f"{name}{k}.json"))
                    with open(paths[-1], "w") as f:
                        json.dump(part, f)
                return paths

            def set_of(value):
                def change(parts):
                    for part in parts:
                        part["shard"]["of"] = value
                return change

            def repeat_point(parts):
                # shards[0] is 3/3: its first board again in place of another of its boards.
                groups = parts[0]["outcomes"]
                points = [p for g in groups for p in g["points"]]
                groups[-1]["points"][-1] = points[0]

            def fewer_boards(parts):
                for part in parts:
                    part["boards"] = 2

            def foreign_point(parts):
                parts[0]["outcomes"][0]["points"][0] = parts[1]["outcomes"][0]["points"][0]

            def drop_point(parts):
                groups = parts[0]["outcomes"]
                if len(groups[-1]["points"]) > 1:
                    groups[-1]["points"].pop()
                else:
                    groups.pop()

            def key_without_range(parts):
                for part in parts:
                    del part["sweep"][0]["range"]

            def tokens_not_a_table(parts):
                for part in parts:
                    part["outcomes"][0]["outcome"]["tokens"] = [4]

            def unknown_field(parts):
                for part in parts:
                    part["show"].append("weather")

            for name, change, message in [
                    ("shard count as a float", set_of(1e8), 'no whole number "of"'),
                    ("a swept key without its range", key_without_range, "is not a swept key with its range"),
                    ("an outcome not as a sweep writes it", tokens_not_a_table, "has an outcome a sweep does not write"),
                    ("an outcome field no sweep has", unknown_field, "is not a list of outcome fields"),
                    ("negative shard count", set_of(-1), 'no whole number "of"'),
                    ("shard count past 32 bits", set_of(2**32 + 3), "shard 4/4294967299 is missing"),
                    ("a board twice", repeat_point, "is in the shards twice"),
                    ("fewer boards than the sweep", fewer_boards, "the shards claim 2 boards"),
                    ("a board of another shard", foreign_point, "a point of another shard"),
                    ("a board missing", drop_point, "no shard holds the board at"),
            ]:
                refused(f"merge with {name}", ["--merge"] + edited(name.replace(" ", "_"), change), message)

# --shard auto: the part and the number of parts from the job's environment, engine by engine.
ENGINE_VARIABLES = ["CI_NODE_INDEX", "CI_NODE_TOTAL", "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT",
                    "SLURM_ARRAY_TASK_MIN", "JOB_COMPLETION_INDEX", "PARALLEL_SEQ"]


def with_engine(variables):
    env = {k: v for k, v in os.environ.items() if k not in ENGINE_VARIABLES}
    env.update(variables)
    return env


for name, shard, variables, expected in [
        ("GitLab CI", "auto", {"CI_NODE_INDEX": "2", "CI_NODE_TOTAL": "4"}, (2, 4)),
        ("Slurm from 0", "auto", {"SLURM_ARRAY_TASK_ID": "0", "SLURM_ARRAY_TASK_COUNT": "3"}, (1, 3)),
        ("Slurm from 5", "auto", {"SLURM_ARRAY_TASK_ID": "6", "SLURM_ARRAY_TASK_MIN": "5",
                                  "SLURM_ARRAY_TASK_COUNT": "3"}, (2, 3)),
        ("Kubernetes", "auto/2", {"JOB_COMPLETION_INDEX": "1"}, (2, 2)),
        ("GNU parallel", "auto/4", {"PARALLEL_SEQ": "3"}, (3, 4)),
        ("GitLab CI, count given", "auto/8", {"CI_NODE_INDEX": "8", "CI_NODE_TOTAL": "2"}, (8, 8)),
]:
    r = run(["--sweep", "i2c.input_a=0..7", "--shard", shard, "--json"], env=with_engine(variables))
    got = json.loads(r.stdout)["shard"] if r.returncode == 0 else None
    if not got or (got["index"], got["of"]) != expected:
        fail(f"shard {shard} under {name}", f"shard {got}, expected {expected}", r)
for name, shard, variables, message in [
        ("no engine", "auto", {}, "no sharding engine in the environment"),
        ("GNU parallel without a count", "auto", {"PARALLEL_SEQ": "1"},
         "GNU parallel gives PARALLEL_SEQ but not the number of parts: give it as --shard auto/N"),
        ("a part past the count", "auto", {"CI_NODE_INDEX": "5", "CI_NODE_TOTAL": "4"},
         "GitLab CI gives CI_NODE_INDEX=5 for 4 parts, which is no part"),
        ("a count that is no number", "auto/x", {"PARALLEL_SEQ": "1"}, "is K/N"),
]:
    r = run(["--sweep", "i2c.input_a=0..7", "--shard", shard], env=with_engine(variables))
    if r.returncode != 2 or message not in r.stderr:
        fail(f"shard {shard}: {name}", f"exit status {r.returncode}, expected 2 and {message!r}", r)

# One sweep as four shards under GNU parallel, two at a time, merged: exactly the whole sweep.
with tempfile.TemporaryDirectory() as tmp:
    sweep = ["--sweep", "i2c.input_a=0..15", "--sweep", "i2c.input_b=0,0x09"]
    whole = summary("whole sweep", sweep)
    command = " ".join([BOARDSIM] + sweep + ["--shard", "auto/4", "--json", ">", os.path.join(tmp, "part{}.json")])
    r = subprocess.run(["parallel", "--will-cite", "-j", "2", "--halt", "now,fail=1", command, ":::", "1", "2", "3", "4"],
                       capture_output=True, text=True, timeout=600, env=with_engine({}))
    parts = [os.path.join(tmp, f"part{k}.json") for k in (1, 2, 3, 4)]
    if r.returncode != 0 or not all(os.path.exists(p) for p in parts):
        fail("GNU parallel", "the four shards did not run (is Debian's parallel installed?)", r)
    else:
        merged = run(["--merge"] + parts + ["--json"])
        if merged.returncode != 0 or merged.stdout != whole:
            fail("GNU parallel", "the merged shards differ from the sweep run whole", merged)

# The fault sweep for scripts: one JSON entry per run with the --set that reproduces it, the
# summary with it; shards of it merge into the whole; options it cannot honour are refused.
FAULTS = ["--fault-sweep", "--set", 'pei.ppi_order=["stall"]', "--set", "services.smbios=false"]
whole_faults = summary("fault sweep as JSON", FAULTS)
if whole_faults:
    whole = json.loads(whole_faults)
    entry = whole["runs"][0] if whole["runs"] else {}
    if (whole["summary"]["runs"] != whole["planned"] or len(whole["runs"]) != whole["planned"]
            or whole["summary"]["sanitizer_reports"] not in (0, "n/a")
            or not {"service", "call", "status", "outcome", "set"} <= entry.keys()
            or not entry["set"].startswith(f"--set 'faults.services.{entry['service']}=")):
        fail("fault sweep as JSON", f"summary {whole['summary']}, first run {entry}")
    with tempfile.TemporaryDirectory() as tmp:
        parts = []
        for k in (2, 1, 3):
            parts.append(os.path.join(tmp, f"faults{k}.json"))
            with open(parts[-1], "w") as f:
                f.write(summary(f"fault sweep shard {k}", FAULTS + ["--shard", f"{k}/3"]) or "")
        merged = run(["--merge"] + parts + ["--json"])
        if merged.returncode != 0 or json.loads(merged.stdout)["runs"] != sorted(whole["runs"], key=lambda e: e["index"]):
            fail("fault sweep shards", "merged, their runs differ from the sweep run whole", merged)
        text = run(["--merge"] + parts).stdout
        if text != run(FAULTS).stdout:
            fail("fault sweep shards", "the merged text differs from the sweep run whole")
        refused("fault sweep with a shard missing", ["--merge"] + parts[:2], "is not one of 2 shards")
r = run(FAULTS)
if r.returncode != 0 or not re.search(r"^fault sweep: \d+ runs, 0 crashes, 0 hangs, "
                                      r"(0 sanitizer reports|sanitizer reports: n/a), 0 entries", r.stdout, re.M):
    fail("fault sweep summary", "not the summary line", r)
refused("fault sweep with a trace", FAULTS + ["--trace", "t.json", "--json"], "--trace: --fault-sweep cannot honour it")
refused("fault sweep with jobs", FAULTS + ["--jobs", "2"], "--jobs: --fault-sweep cannot honour it")

# --show: the fields named, each as a column of the text summary.
r = run(["--sweep", "i2c.input_a=0,1", "--show", "macs,halt"])
header = r.stdout.splitlines()[2] if r.returncode == 0 and len(r.stdout.splitlines()) > 2 else ""
if "MACs" not in header or "ended by" not in header or "suppressed" in header or " t4" in header:
    fail("show", f"the columns {header!r} are not those of macs and halt", r)
# MACs by LAN port: the values, a row's cell wrapped within its column, a port without a
# controller shown as absent, and MACs that every outcome shares listed once above the table.
r = run(["sweep", "--sweep", "tokens.3=0..7", "--show", "macs"])
rows = r.stdout.splitlines()[3:] if r.returncode == 0 else []
if not rows or not rows[0].lstrip().startswith("1=3c:ec:ef:10:20:30 2=00:10:18:a1:b2:c3") \
        or not rows[1].lstrip().startswith("3=b8:59:9f:40:50:61 4=a0:36:9f:70:80:90"):
    fail("MACs by LAN port", "the first outcome's MACs are not by port over two lines", r)
text = summary("MACs by LAN port as JSON", ["--sweep", "tokens.3=0..7", "--show", "macs"])
if text and any(sorted(g["outcome"]["macs"]) != ["1", "2", "3", "4"]
                for g in json.loads(text)["outcomes"]):
    fail("MACs by LAN port as JSON", "an outcome's MACs are not keyed by the four LAN ports")
r = run(["sweep", "--board", os.path.join(SOURCE, "boards", "nic_missing.toml"),
         "--sweep", "tokens.3=0..1", "--show", "macs"])
if r.returncode != 0 or "1=absent" not in r.stdout:
    fail("MACs of an absent port", "LAN port 1 without its controller is not shown absent", r)
r = run(["sweep", "--sweep", "i2c.input_b=0..3", "--show", "macs,suppressed"])
if r.returncode != 0 or not re.search(r"^MACs the same in every outcome: 1=3c:ec:ef:10:20:30 .* "
                                      r"4=a0:36:9f:70:80:93$", r.stdout, re.M) \
        or "MACs by LAN port" in r.stdout:
    fail("MACs the same", "MACs every outcome shares are not listed once above the table", r)

text = summary("show as JSON", ["--sweep", "i2c.input_a=0,1", "--show", "suppressed,smbios"])
if text and any(sorted(g["outcome"]) != ["smbios", "suppressed"] for g in json.loads(text)["outcomes"]):
    fail("show as JSON", "outcomes hold other fields than suppressed and smbios")

# Warnings are an outcome field by default: a BMC that comes up too late tells its boards apart
# from the ones it serves in time; token values are printed in hex, as the boot report does.
text = summary("warnings", ["--sweep", "bmc.ready_after=0..20"])
if text:
    kinds = [g["outcome"]["warnings"] for g in json.loads(text)["outcomes"]]
    if kinds != [[], ["callback-error", "registers-unwritten"]]:
        fail("warnings", f"outcomes with warnings {kinds}, expected none, then the late BMC's")
r = run(["--sweep", "bmc.ready_after=0..20"])
if r.returncode != 0 or "warnings" not in r.stdout or "1=0x108" not in r.stdout:
    fail("warnings text", "no warnings column, or tokens not in hex", r)

# --show takes JSON pointers into the last boot's report: the boards grouped by what is there
# (null where nothing is), shown in the text as a column of their own; shards of it merge.
text = summary("show a pointer", ["--sweep", "bmc.ready_after_ms=0,500,30000",
                                  "--show", "/bmc_i2c/callbacks/0/status,/no/such/field"])
if text:
    groups = [(g["outcome"], g["points"]) for g in json.loads(text)["outcomes"]]
    expected = [({"/bmc_i2c/callbacks/0/status": "EFI_SUCCESS", "/no/such/field": None}, [[0], [500]]),
                ({"/bmc_i2c/callbacks/0/status": "EFI_NOT_READY", "/no/such/field": None}, [[30000]])]
    if groups != expected:
        fail("show a pointer", f"grouped as {groups}")
r = run(["--sweep", "bmc.ready_after_ms=0,30000", "--show", "/bmc_i2c/callbacks/0/status"])
if r.returncode != 0 or "/bmc_i2c/callbacks/0/status" not in r.stdout or "EFI_NOT_READY" not in r.stdout:
    fail("show a pointer as text", "no column for the pointer", r)
refused("show a broken pointer", ["--sweep", "a", "--show", "/a~2"], '"/a~2" is not a JSON pointer')
with tempfile.TemporaryDirectory() as tmp:
    pointer_sweep = ["--sweep", "i2c.input_a=0..3", "--show", "/end/kind,tokens"]
    parts = []
    for k in (1, 2):
        parts.append(os.path.join(tmp, f"p{k}.json"))
        with open(parts[-1], "w") as f:
            f.write(summary(f"pointer shard {k}", pointer_sweep + ["--shard", f"{k}/2"]) or "")
    merged = run(["--merge"] + parts + ["--json"])
    if merged.returncode != 0 or merged.stdout != summary("pointer sweep", pointer_sweep):
        fail("merge of pointer shards", "differs from the sweep run whole", merged)

# A fault's call number sweeps like any integer key: the calls of one service failing in turn,
# each failing call leading the boot elsewhere.
text = summary("fault calls", ["--set", 'faults.services.CreateEvent={call=1,status="EFI_OUT_OF_RESOURCES"}',
                               "--sweep", "faults.services.CreateEvent.call=1..3", "--show", "halt,suppressed,smbios"])
if text:
    s = json.loads(text)
    firsts = [g["points"] for g in s["outcomes"]]
    if s["boards"] != 3 or firsts != [[[1]], [[2]], [[3]]]:
        fail("fault calls", f"boards {firsts}, expected calls 1, 2 and 3 each leading to an outcome of its own")

# The old form: a or b sweeps one input byte over all its values.
r = run(["--sweep", "a"])
if r.returncode != 0 or not r.stdout.startswith("sweep of i2c.input_a=0x00..0xFF on ") or "256 boards" not in r.stdout:
    fail("sweep a", "is not the sweep of input byte A over 256 values", r)

# What a sweep cannot do, or cannot be given.
refused("trace", ["--sweep", "a", "--trace", "t.json"], "--trace: a sweep cannot honour it")
refused("a key swept twice", ["--sweep", "a", "--sweep", "i2c.input_a=0..3"],
        "--sweep i2c.input_a=0..3: i2c.input_a is swept twice")
refused("a string swept", ["--sweep", "board.name=0..3"], "--sweep board.name: only integer keys can be swept")
with tempfile.TemporaryDirectory() as tmp:
    text_shard = os.path.join(tmp, "part.txt")
    with open(text_shard, "w") as f:
        f.write(run(["--sweep", "i2c.input_a=0..1"]).stdout)
    refused("merge of a text summary", ["--merge", text_shard], "(shards are written with --json")
# A chosen call's fault without a status fails as the fault sweep first makes it fail: the
# README's sweep of a service's calls runs as written.
r = run(["--sweep", "faults.services.Stall.call=1..40"])
if r.returncode != 0 or "40 boards" not in r.stdout:
    fail("README's fault call sweep", "does not run", r)
refused("serial log", ["--sweep", "a", "--serial-log", "s.txt"], "--serial-log: a sweep cannot honour it")
refused("SMBIOS dump", ["--sweep", "a", "--smbios-hex"], "--smbios-hex: a sweep cannot honour it")
refused("jobs without a sweep", ["--jobs", "2"], "--jobs: only a sweep (--sweep) takes it")
refused("show without a sweep", ["--show", "tokens"], "--show: only a sweep (--sweep) takes it")
refused("no range", ["--sweep", "tokens.4"], "is KEY=RANGE")
refused("backwards range", ["--sweep", "tokens.4=3..1"], "the range 3..1 runs backwards")
refused("value twice", ["--sweep", "tokens.4=1..3,2"], "the value 2 is given twice")
refused("not an integer", ["--sweep", "tokens.4=-1"], "\"-1\" is not an integer")
refused("unknown key", ["--sweep", "tokenz.4=0..1"], "did you mean \"tokens\"?")
# Numbers that do not fit are refused, not cut to ones that do.
for shard in ["4294967297/4294967298", "1/99999999999999999999", "auto/4294967296"]:
    refused(f"shard {shard}", ["--sweep", "a", "--shard", shard], "is more parts than a sweep can be cut into")
refused("shard with a sign", ["--sweep", "a", "--shard", "+1/2"], "is K/N")
refused("value the key refuses", ["--sweep", "i2c.input_a=250..256"], "--sweep i2c.input_a=256: i2c.input_a: must be at most 0xFF")
refused("value the key refuses amid others", ["--sweep", "i2c.input_a=1,300,2", "--jobs", "2"], "--sweep i2c.input_a=300:")
refused("unknown field", ["--sweep", "a", "--show", "tokens,mac"], "\"mac\" is not a field; the fields are tokens")
refused("shard past the last", ["--sweep", "a", "--shard", "4/3"], "--shard 4/3: is K/N")
refused("ranges too many together", ["--sweep", "tokens.501=0..16777215,16777216..33554431"],
        "the sweep would boot more than 16777216 boards")
refused("axes too many together", ["--sweep", "tokens.501=0..65535", "--sweep", "tokens.3=0..255",
                                   "--sweep", "tokens.4=0..1"], "the sweep would boot more than 16777216 boards")
refused("shard zero", ["--sweep", "a", "--shard", "0/3"], "--shard 0/3: is K/N")

# The progress bar: on a terminal, not in a file or a pipe.
r = run(["--sweep", "i2c.input_a=0..3"])
if r.returncode != 0 or "sweeping" in r.stderr:
    fail("progress in a pipe", "drawn where no terminal sees it", r)
master, terminal = pty.openpty()
p = subprocess.Popen([BOARDSIM, "--sweep", "i2c.input_a=0..3"], stdout=subprocess.DEVNULL, stderr=terminal)
os.close(terminal)
drawn = b""
while True:
    try:
        chunk = os.read(master, 4096)
    except OSError:  # the terminal's other end is closed
        break
    if not chunk:
        break
    drawn += chunk
os.close(master)
if p.wait(timeout=600) != 0 or b"sweeping [" not in drawn or b"4/4" not in drawn:
    fail("progress on a terminal", f"not drawn: {drawn[-200:]!r}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all cases hold")
