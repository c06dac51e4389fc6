#!/usr/bin/env python3
"""One JUnit report for the whole of make test: ctest's own (a test case per ctest test), with
each GoogleTest executable's run replaced by the cases of that run (a test case per GoogleTest
case, from the XML each run writes with --gtest_output).

    scripts/junit_merge.py CTEST_JUNIT GTEST_XML_DIR OUT

OUT is written whole or not at all. Exits 1 when CTEST_JUNIT cannot be read.
"""
import os
import sys
import tempfile
import xml.etree.ElementTree as ET


def cases_of(suites):
    return [case for suite in suites for case in suite.iter("testcase")]


def count(suite):
    cases = list(suite.iter("testcase"))
    suite.set("tests", str(len(cases)))
    suite.set("failures", str(sum(c.find("failure") is not None for c in cases)))
    suite.set("errors", str(sum(c.find("error") is not None for c in cases)))
    suite.set("skipped", str(sum(c.find("skipped") is not None for c in cases)))


def main():
    if len(sys.argv) != 4:
        sys.exit(__doc__)
    ctest_junit, gtest_dir, out_path = sys.argv[1:]
    try:
        ctest = ET.parse(ctest_junit).getroot()
    except (OSError, ET.ParseError) as e:
        print(f"junit_merge: {ctest_junit}: {e}", file=sys.stderr)
        return 1
    merged = ET.Element("testsuites", {"name": "make test"})
    others = ET.SubElement(merged, "testsuite", {"name": "ctest"})
    for case in ctest.iter("testcase"):
        name = case.get("name", "")
        gtest_xml = os.path.join(gtest_dir, name + ".xml")
        try:
            suites = ET.parse(gtest_xml).getroot()
        except (OSError, ET.ParseError):
            suites = None
        if suites is None or not cases_of(suites.iter("testsuite")):
            # No run of its own to read (not a GoogleTest executable, or one that died early):
            # the ctest case, with whatever it said.
            others.append(case)
            continue
        for suite in suites.iter("testsuite"):
            suite.set("name", f"{name}.{suite.get('name', '')}")
            merged.append(suite)
    for suite in merged.iter("testsuite"):
        count(suite)
    if not list(others.iter("testcase")):
        merged.remove(others)
    all_cases = list(merged.iter("testcase"))
    merged.set("tests", str(len(all_cases)))
    merged.set("failures", str(sum(c.find("failure") is not None for c in all_cases)))
    folder = os.path.dirname(os.path.abspath(out_path))
    fd, temporary = tempfile.mkstemp(dir=folder, prefix="." + os.path.basename(out_path) + ".")
    try:
        with os.fdopen(fd, "wb") as f:
            ET.ElementTree(merged).write(f, encoding="utf-8", xml_declaration=True)
            f.flush()
            os.fsync(f.fileno())
        os.chmod(temporary, 0o644)
        os.replace(temporary, out_path)
    except BaseException:
        os.unlink(temporary)
        raise
    return 0


if __name__ == "__main__":
    sys.exit(main())
