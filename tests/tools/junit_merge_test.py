#!/usr/bin/env python3
"""scripts/junit_merge.py: ctest's report with each GoogleTest run replaced by its cases, one test
case per GoogleTest case; a ctest test without a run of its own stays as ctest reported it; the
result passes the JUnit schema and counts what failed.

usage: junit_merge_test.py JUNIT_MERGE SCHEMA
"""
import os
import subprocess
import sys
import tempfile
import xml.etree.ElementTree as ET

MERGE, SCHEMA = sys.argv[1], sys.argv[2]
CTEST = """<?xml version="1.0" encoding="UTF-8"?>
<testsuite name="Linux" tests="3" failures="1" disabled="0" skipped="0" hostname="" time="3" timestamp="">
  <testcase name="nics" classname="nics" time="1" status="run"><system-out>68 tests</system-out></testcase>
  <testcase name="readme_examples" classname="readme_examples" time="1" status="run"/>
  <testcase name="boardsim_gdb" classname="boardsim_gdb" time="1" status="fail"><failure message="Failed"/></testcase>
</testsuite>
"""
NICS = """<?xml version="1.0" encoding="UTF-8"?>
<testsuites tests="3" failures="1" disabled="0" errors="0" time="0.1" timestamp="2027-01-03T00:00:00" name="AllTests">
  <testsuite name="VpdMac" tests="2" failures="1" disabled="0" skipped="0" errors="0" time="0.1" timestamp="2027-01-03T00:00:00">
    <testcase name="ReadsTheKeyword" status="run" result="completed" time="0." timestamp="2027-01-03T00:00:00" classname="VpdMac"/>
    <testcase name="StopsAtTheEnd" status="run" result="completed" time="0." timestamp="2027-01-03T00:00:00" classname="VpdMac"><failure message="expected 1" type=""/></testcase>
  </testsuite>
  <testsuite name="LanMacs" tests="1" failures="0" disabled="0" skipped="0" errors="0" time="0." timestamp="2027-01-03T00:00:00">
    <testcase name="FillsTheList" status="run" result="completed" time="0." timestamp="2027-01-03T00:00:00" classname="LanMacs"/>
  </testsuite>
</testsuites>
"""
failures = []
with tempfile.TemporaryDirectory() as tmp:
    os.makedirs(os.path.join(tmp, "junit"))
    with open(os.path.join(tmp, "ctest.xml"), "w") as f:
        f.write(CTEST)
    with open(os.path.join(tmp, "junit", "nics.xml"), "w") as f:
        f.write(NICS)
    out = os.path.join(tmp, "junit.xml")
    r = subprocess.run([sys.executable, MERGE, os.path.join(tmp, "ctest.xml"), os.path.join(tmp, "junit"), out],
                       capture_output=True, text=True)
    if r.returncode != 0:
        failures.append(f"exit {r.returncode}: {r.stderr}")
    else:
        valid = subprocess.run(["xmllint", "--noout", "--schema", SCHEMA, out], capture_output=True, text=True)
        if valid.returncode != 0:
            failures.append(f"the schema refuses the merged report: {valid.stderr[-300:]}")
        root = ET.parse(out).getroot()
        names = sorted(c.get("name") for c in root.iter("testcase"))
        if names != ["FillsTheList", "ReadsTheKeyword", "StopsAtTheEnd", "boardsim_gdb", "readme_examples"]:
            failures.append(f"cases {names}")
        if root.get("tests") != "5" or root.get("failures") != "2":
            failures.append(f"counted {root.get('tests')} tests, {root.get('failures')} failures")
        suites = sorted(s.get("name") for s in root.iter("testsuite"))
        if suites != ["ctest", "nics.LanMacs", "nics.VpdMac"]:
            failures.append(f"suites {suites}")
    r = subprocess.run([sys.executable, MERGE, os.path.join(tmp, "none.xml"), tmp, out], capture_output=True)
    if r.returncode != 1:
        failures.append(f"a missing ctest report: exit {r.returncode}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all cases hold")
