#!/usr/bin/env python3
"""boardsim --trace as Perfetto and chrome://tracing read it: the JSON trace-event format, details
in arguments, spans with real durations that nest, process and thread names, categories, and
--trace-filter keeping only what it names.

usage: boardsim_trace_test.py BOARDSIM SOURCE_DIR
"""
import collections
import json
import os
import subprocess
import sys
import tempfile

BOARDSIM, SOURCE = sys.argv[1], sys.argv[2]
ORDER = ["phase", "module", "pei", "dxe", "pcd", "ipmi", "i2c", "device", "io", "mmio", "msr", "tsc",
         "cpu"]
CATEGORIES = set(ORDER)
# The arguments every hardware access carries, by its name.
ACCESS_ARGS = {
    "io read": {"port", "width", "value", "device"},
    "io write": {"port", "width", "value", "device"},
    "mmio read": {"address", "width", "value", "device"},
    "mmio write": {"address", "width", "value", "device"},
    "msr read": {"msr", "value"},
    "msr write": {"msr", "value"},
    "tsc read": {"value"},
    "cpuid": {"eax", "ebx"},
}

failures = []


def expect(condition, what):
    if not condition:
        failures.append(what)


def trace_of(tmp, name, args):
    path = os.path.join(tmp, name)
    r = subprocess.run([BOARDSIM, "--trace", path] + args, capture_output=True, text=True,
                       timeout=300)
    if r.returncode != 0:
        sys.exit(f"{name}: exit status {r.returncode}: {r.stderr[-600:]}")
    with open(path) as f:
        return json.load(f)


def check_format(name, trace):
    """Every event as the format has it; spans nested on each thread; no details in names."""
    events = trace["traceEvents"]
    spans = collections.defaultdict(list)
    for e in events:
        where = f"{name}: {e}"[:300]
        expect(isinstance(e.get("name"), str) and e.get("pid") == 1 and "tid" in e, where)
        expect(e.get("ph") in ("X", "i", "M"), f"phase of {where}")
        if e["ph"] == "M":
            continue
        expect(e.get("cat") in CATEGORIES, f"category of {where}")
        expect(isinstance(e.get("ts"), (int, float)) and e["ts"] >= 0, f"time of {where}")
        expect(isinstance(e.get("args"), dict), f"args of {where}")
        expect("->" not in e["name"] and "<-" not in e["name"], f"details in the name: {where}")
        if e["ph"] == "X":
            expect(isinstance(e.get("dur"), (int, float)) and e["dur"] >= 0, f"length of {where}")
            spans[e["tid"]].append(e)
        else:
            expect(e.get("s") == "t", f"scope of {where}")
        if e["name"] in ACCESS_ARGS:
            expect(set(e["args"]) == ACCESS_ARGS[e["name"]], f"arguments of {where}")
    # A span that starts inside another ends inside it too (1 ns of rounding allowed).
    for tid, xs in spans.items():
        open_spans = []
        for e in sorted(xs, key=lambda e: (e["ts"], -e["dur"])):
            end = e["ts"] + e["dur"]
            while open_spans and (e["ts"] > open_spans[-1] or
                                  (e["ts"] == open_spans[-1] and e["dur"] > 0)):
                open_spans.pop()
            expect(not open_spans or end <= open_spans[-1] + 0.001,
                   f"{name}: {e['name']} at {e['ts']} overlaps the span around it")
            open_spans.append(end)


def metadata(trace, what):
    return {e["tid"]: e["args"] for e in trace["traceEvents"] if e["ph"] == "M" and e["name"] == what}


with tempfile.TemporaryDirectory() as tmp:
    default = trace_of(tmp, "default.json", [])
    check_format("default", default)
    events = [e for e in default["traceEvents"] if e["ph"] != "M"]
    by_name = collections.defaultdict(list)
    for e in events:
        by_name[e["name"]].append(e)
    expect(metadata(default, "process_name") ==
           {0: {"name": "boardsim two-socket server board, default build"}}, "process name")
    expect(metadata(default, "thread_name") == {1: {"name": "boot 0 (completed)"}}, "thread name")
    expect({e["cat"] for e in events} >= CATEGORIES - {"device", "cpu"},
           f"categories: {sorted({e['cat'] for e in events})}")
    # The module's callbacks, entries and IPMI exchanges last as long as they did.
    callback = by_name["DeviceProgrammingCallback"]
    expect(len(callback) == 1 and callback[0]["ph"] == "X" and callback[0]["dur"] > 1e6 and
           callback[0]["args"] == {"returned": "0x0", "role": "PPI notify callback"},
           f"the device-programming callback: {callback}")
    entry = by_name["BoardPolicyDxeEntry"]
    expect(len(entry) == 1 and entry[0]["cat"] == "module" and entry[0]["ph"] == "X",
           f"the driver's entry: {entry}")
    exchanges = [e for e in events if e["cat"] == "ipmi"]
    expect(len(exchanges) == 11 and all(e["ph"] == "X" and e["dur"] >= 500 for e in exchanges),
           f"IPMI exchanges: {exchanges[:2]}")
    expect(exchanges[0]["name"] == "Master Write-Read" and
           exchanges[0]["args"]["request"] == "01 60 00 74 8D" and
           exchanges[0]["args"]["status"] == "EFI_SUCCESS", f"first exchange: {exchanges[0]}")
    # The presence check reads the retry counter through the CMOS index port.
    cmos = [e["args"] for e in events if e["name"] == "io write" and e["args"]["port"] == "0x0070"]
    expect(cmos == [{"port": "0x0070", "width": 8, "value": "0x58", "device": "CMOS RAM"}],
           f"CMOS index writes: {cmos}")
    expect(len(by_name["tsc read"]) > 10000 and len(by_name["msr read"]) > 0,
           "counter and MSR reads")
    expect(default["otherData"]["categories"] == ORDER, f"categories kept: {default['otherData']}")

    # Boots that a reset ends: a thread each, and the spans the reset cut short say so.
    resets = trace_of(tmp, "resets.json", ["--board", os.path.join(SOURCE, "boards/nic_missing.toml")])
    check_format("nic_missing", resets)
    expect(sorted(a["name"] for a in metadata(resets, "thread_name").values()) ==
           ["boot 0 (reset)", "boot 1 (reset)", "boot 2 (reset)", "boot 3 (completed)"],
           f"threads: {metadata(resets, 'thread_name')}")
    cut = [(e["tid"], e["name"]) for e in resets["traceEvents"]
           if e["ph"] == "X" and e["args"].get("cut short") == "reset: 0x06 written to port 0xCF9"]
    expect(sorted(cut) == sorted((tid, name) for tid in (1, 2, 3) for name in
                                 ("dxe: connect-notify installed", "PostConnectPolicyNotify")),
           f"spans cut short: {cut}")

    # The filter keeps the categories it names and nothing else.
    for kept in (["ipmi", "pcd", "phase"], ["tsc"], ["module"]):
        filtered = trace_of(tmp, "filtered.json", ["--trace-filter", ",".join(kept)])
        check_format(",".join(kept), filtered)
        seen = {e["cat"] for e in filtered["traceEvents"] if e["ph"] != "M"}
        expect(seen == set(kept), f"--trace-filter {','.join(kept)} kept {sorted(seen)}")
        expect(set(filtered["otherData"]["categories"]) == set(kept), f"{filtered['otherData']}")
        expect(metadata(filtered, "thread_name") == {1: {"name": "boot 0 (completed)"}},
               "thread name when filtered")

if failures:
    print("\n".join(failures[:40]))
    print(f"{len(failures)} failures")
    sys.exit(1)
print("trace: every check passed")
