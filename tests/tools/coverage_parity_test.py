#!/usr/bin/env python3
"""Parity of coverage: for every board in boards/, the module lines the images reached (boardsim
--images --coverage) are the lines the host build reached (the instrumented build's boardsim
--coverage), on every line both builds have code for, apart from the lines of the kept list,
each with its reason. The list is held to the truth both ways: a line on which the two disagree
and that is not on it fails, and so does a line on it on which they agree for every board.

usage: coverage_parity_test.py HOST_BOARDSIM IMAGES_BOARDSIM IMAGES_DIR SOURCE_DIR LIST
"""
import os
import subprocess
import sys
import tempfile

HOST, IMAGES_BOARDSIM, IMAGES, SOURCE, LIST = sys.argv[1:6]
MODULES = ("board_detect_pei/", "board_policy_dxe/")


def read_lines(path):
    """{(file, line): count} of a tracefile's DA records in the module folders."""
    lines, current = {}, None
    with open(path) as f:
        for record in f:
            record = record.strip()
            if record.startswith("SF:"):
                current = record[3:]
            elif record.startswith("DA:") and current and current.startswith(MODULES):
                number, count = record[3:].split(",")[:2]
                lines[(current, int(number))] = int(count)
    return lines


def coverage(boardsim, args, path):
    r = subprocess.run([boardsim] + args + ["--coverage", path], capture_output=True, text=True,
                       timeout=600, cwd=tempfile.gettempdir())
    if not os.path.exists(path):
        sys.exit(f"{boardsim} {' '.join(args)}: no tracefile (exit {r.returncode}): {r.stderr[-400:]}")
    return read_lines(path)


kept = {}
with open(LIST) as f:
    for number, line in enumerate(f, 1):
        line = line.strip()
        if not line or line.startswith("#"):
            continue
        where, _, reason = line.partition(" ")
        path, _, at = where.rpartition(":")
        if not path or not at.isdigit() or not reason.strip():
            sys.exit(f"{LIST}:{number}: not 'path:line reason'")
        kept[(path, int(at))] = reason.strip()

disagree = {}
with tempfile.TemporaryDirectory() as tmp:
    boards = sorted(b for b in os.listdir(os.path.join(SOURCE, "boards")) if b.endswith(".toml"))
    for board in boards:
        args = ["--board", os.path.join(SOURCE, "boards", board)]
        host = coverage(HOST, args, os.path.join(tmp, "host.info"))
        images = coverage(IMAGES_BOARDSIM, args + ["--images", IMAGES], os.path.join(tmp, "images.info"))
        for key in host.keys() & images.keys():
            if (host[key] > 0) != (images[key] > 0):
                disagree.setdefault(key, []).append(
                    f"{board}: {'host' if host[key] else 'images'} only")

failures = []
for key in sorted(disagree.keys() - kept.keys()):
    failures.append(f"{key[0]}:{key[1]}: the builds disagree ({'; '.join(disagree[key])}) and the "
                    f"line is not on {os.path.basename(LIST)}")
for key in sorted(kept.keys() - disagree.keys()):
    failures.append(f"{key[0]}:{key[1]}: on {os.path.basename(LIST)}, but the builds agree on it "
                    f"for every board")
for f in failures:
    print("FAIL:", f)
print(f"coverage parity: {len(disagree)} lines disagree, {len(kept)} kept: "
      f"{'FAILED' if failures else 'ok'}")
sys.exit(1 if failures else 0)
