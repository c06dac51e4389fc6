#!/usr/bin/env python3
"""Coverage of the images at source lines: boardsim --images --coverage FILE writes an lcov
tracefile that genhtml reads; it names the functions a board reached and those it did not; a
sweep's file is the sum of its boards' files and the files of its shards add up to it (lcov's own
merge); a fault sweep reaches error paths a plain boot does not; what cannot give coverage is
refused.

usage: boardsim_coverage_test.py BOARDSIM IMAGES_DIR SOURCE_DIR
"""
import json
import os
import shutil
import subprocess
import sys
import tempfile

BOARDSIM, IMAGES, SOURCE = sys.argv[1:4]
failures = []


def run(args, **kw):
    return subprocess.run([BOARDSIM] + args, capture_output=True, text=True, timeout=900, **kw)


def read(path):
    """An lcov tracefile as {file: {"DA": {line: n}, "FNDA": {name: n}, "BRDA": {key: n}}}."""
    records, current = {}, None
    with open(path) as f:
        for line in f:
            line = line.strip()
            kind, _, rest = line.partition(":")
            if kind == "SF":
                current = records.setdefault(rest, {"DA": {}, "FNDA": {}, "BRDA": {}})
            elif kind == "DA":
                number, count = rest.split(",")[:2]
                current["DA"][int(number)] = int(count)
            elif kind == "FNDA":
                count, name = rest.split(",", 1)
                current["FNDA"][name] = int(count)
            elif kind == "BRDA":
                parts = rest.split(",")
                current["BRDA"][tuple(parts[:3])] = parts[3]
    return records


def covered(records):
    return {(f, n) for f, r in records.items() for n, c in r["DA"].items() if c > 0}


def coverage_of(name, args, path):
    r = run(args + ["--coverage", path])
    if r.returncode not in (0, 1) or not os.path.exists(path):
        failures.append(f"{name}: exit {r.returncode}, no tracefile: {r.stderr[-400:]!r}")
        return {}
    return read(path)


def lcov_merge(paths, out):
    args = ["lcov", "-q", "--rc", "lcov_branch_coverage=1", "-o", out]
    for p in paths:
        args += ["-a", p]
    subprocess.run(args, check=True, capture_output=True)
    return read(out)


IMG = ["--images", IMAGES]
with tempfile.TemporaryDirectory() as tmp:
    at = lambda name: os.path.join(tmp, name)

    # One board: genhtml takes the file; the VPD path ran, the Broadcom 165F path did not, until a
    # board has that controller.
    default = coverage_of("default board", IMG, at("d.info"))
    html = subprocess.run(["genhtml", "-q", "--branch-coverage", "-o", at("html"), at("d.info")],
                          cwd=SOURCE, capture_output=True, text=True)
    if html.returncode != 0 or not os.path.exists(at("html/index.html")):
        failures.append(f"genhtml refuses the tracefile: {html.stderr[-400:]!r}")
    macs = default.get("board_policy_dxe/policy/lan_macs.cpp", {"FNDA": {}})["FNDA"]
    if not macs.get("FillFromVpd") or macs.get("FillFromBroadcom165F", -1) != 0:
        failures.append(f"default board: FillFromVpd {macs.get('FillFromVpd')}, "
                        f"FillFromBroadcom165F {macs.get('FillFromBroadcom165F')}")
    other = coverage_of("a 165F controller", IMG + ["--set", 'pcie.functions."84:00.2".id=0x165F14E4'],
                        at("b.info"))
    if not other.get("board_policy_dxe/policy/lan_macs.cpp", {"FNDA": {}})["FNDA"].get("FillFromBroadcom165F"):
        failures.append("a Broadcom 165F controller on LAN port 3: FillFromBroadcom165F never ran")
    if default and any(not path.startswith(("board_detect_pei/", "board_policy_dxe/", "platform/",
                                            "include/", "firmware/")) for path in default):
        failures.append(f"source paths are not the tree's: {sorted(default)[:3]}")

    # A sweep is the sum of its boards, and its shards add up to it.
    sweep = coverage_of("sweep", ["sweep"] + IMG + ["--sweep", "i2c.input_a=0..15", "--jobs", "2"],
                        at("s.info"))
    singles = []
    for value in range(16):
        path = at(f"p{value}.info")
        coverage_of(f"board {value}", IMG + ["--set", f"i2c.input_a={value}"], path)
        singles.append(path)
    if sweep != lcov_merge(singles, at("u.info")):
        failures.append("the sweep's coverage is not the sum of its sixteen boards'")
    shards = []
    for k in range(1, 5):
        path = at(f"sh{k}.info")
        coverage_of(f"shard {k}", ["sweep"] + IMG + ["--sweep", "i2c.input_a=0..15", "--shard",
                                                     f"{k}/4", "--json"], path)
        shards.append(path)
    if sweep != lcov_merge(shards, at("shu.info")):
        failures.append("lcov -a of the four shards' coverage is not the whole sweep's")

    # The fault sweep reaches error paths no plain boot does, and a plain boot's lines all.
    faults = coverage_of("fault sweep", ["fault-sweep"] + IMG, at("f.info"))
    if not covered(faults) > covered(default):
        failures.append(f"the fault sweep reaches {len(covered(faults) - covered(default))} lines "
                        f"more than a boot and misses {len(covered(default) - covered(faults))}")

    # Refused: coverage of the host build outside the coverage build; a line table of another
    # build of the image.
    r = run(["--coverage", at("h.info")])
    if r.returncode != 2 or "--coverage" not in r.stderr or os.path.exists(at("h.info")):
        failures.append(f"--coverage without --images: exit {r.returncode} {r.stderr!r}")
    stale = at("stale")
    shutil.copytree(IMAGES, stale, ignore=shutil.ignore_patterns("*.debug", "CMakeFiles"))
    table_path = os.path.join(stale, "BoardPolicyDxe.lines.json")
    with open(table_path) as f:
        table = json.load(f)
    table["image_sha256"] = "0" * 64
    with open(table_path, "w") as f:
        json.dump(table, f)
    r = run(["--images", stale, "--coverage", at("x.info")])
    if r.returncode != 2 or "another build of the image" not in r.stderr:
        failures.append(f"a line table of another image: exit {r.returncode} {r.stderr[-300:]!r}")

for f in failures:
    print("FAIL:", f)
print("coverage: %s" % ("FAILED" if failures else "ok"))
sys.exit(1 if failures else 0)
