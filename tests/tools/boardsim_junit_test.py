#!/usr/bin/env python3
"""What CI systems read: boardsim --junit writes JUnit XML that xmllint accepts against the JUnit
schema, one test case for a run's verdict (passing when the report matches the stored one, one
failure naming the one difference otherwise), one per run of a fault sweep and one per outcome of
a sweep; and boardsim diff counts one missing token write as one difference.

usage: boardsim_junit_test.py BOARDSIM SOURCE_DIR
"""
import json
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

BOARDSIM, SOURCE = sys.argv[1], sys.argv[2]
SCHEMA = os.path.join(SOURCE, "tests", "tools", "junit.xsd")
failures = []


def run(args):
    return subprocess.run([BOARDSIM] + args, capture_output=True, text=True, timeout=300)


def junit(name, path):
    """The cases of a JUnit file the schema accepts, as (name, failure message or None)."""
    check = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, path], capture_output=True,
                           text=True)
    if check.returncode != 0:
        failures.append(f"{name}: the schema refuses {path}: {check.stderr[-400:]}")
        return []
    cases = []
    for case in ET.parse(path).getroot().iter("testcase"):
        failure = case.find("failure")
        cases.append((case.get("name"), None if failure is None else (failure.get("message"), failure.text)))
    return cases


with tempfile.TemporaryDirectory() as tmp:
    default, stored = os.path.join(SOURCE, "boards", "default.toml"), os.path.join(SOURCE, "boards", "expected", "default.json")
    path = os.path.join(tmp, "j.xml")
    r = run(["--board", default, "--expect", stored, "--junit", path])
    cases = junit("a matching report", path)
    if r.returncode != 0 or len(cases) != 1 or cases[0][1] is not None:
        failures.append(f"a matching report: exit {r.returncode}, cases {cases}")

    # The stored report with one token write taken out.
    with open(stored) as f:
        report = json.load(f)
    removed = report["boots"][0]["token_writes"].pop(2)
    one_less = os.path.join(tmp, "one_less.json")
    with open(one_less, "w") as f:
        json.dump(report, f, indent=2)
    r = run(["--board", default, "--expect", one_less, "--junit", path])
    cases = junit("one write missing", path)
    text = cases[0][1][1] if len(cases) == 1 and cases[0][1] else ""
    if r.returncode != 1 or len(cases) != 1 or text.count("\n") != 1 or \
            "/boots/0/token_writes/2: only in the new report" not in text or f'"token":{removed["token"]}' not in text:
        failures.append(f"one write missing: exit {r.returncode}, cases {cases}")
    r = run(["diff", stored, one_less])
    if r.returncode != 1 or "differ in 1 place" not in r.stdout or f"only in {stored}" not in r.stdout:
        failures.append(f"diff of one write missing: exit {r.returncode}: {r.stdout[-400:]}")
    r = run(["diff", stored, stored])
    if r.returncode != 0 or "match" not in r.stdout:
        failures.append(f"diff of a report with itself: exit {r.returncode}: {r.stdout[-200:]}")

    # A fault sweep: a case per run; a sweep: a case per outcome.
    r = run(["fault-sweep", "--json", "--junit", path])
    runs = len(json.loads(r.stdout)["runs"]) if r.returncode == 0 else -1
    if len(junit("fault sweep", path)) != runs:
        failures.append(f"fault sweep: {runs} runs, {len(junit('fault sweep', path))} cases")
    r = run(["sweep", "--sweep", "tokens.3=0..7", "--json", "--junit", path])
    outcomes = len(json.loads(r.stdout)["outcomes"]) if r.returncode == 0 else -1
    cases = junit("sweep", path)
    if len(cases) != outcomes or not cases[0][0].startswith("outcome 1 of"):
        failures.append(f"sweep: {outcomes} outcomes, cases {cases[:2]}")

    # A halting board: the verdict fails with how the boot ended.
    r = run(["--board", os.path.join(SOURCE, "boards", "heap_list_install_halt.toml"), "--junit", path])
    cases = junit("a halt", path)
    if r.returncode != 3 or len(cases) != 1 or not cases[0][1] or "halted" not in cases[0][1][0]:
        failures.append(f"a halt: exit {r.returncode}, cases {cases}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all cases hold")
