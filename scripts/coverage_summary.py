#!/usr/bin/env python3
"""Prints one line of line and branch coverage per module folder from `llvm-cov export
-summary-only` output: `<folder>: lines P% (covered/count), branches P% (covered/count)`."""
import collections
import json
import os
import sys


def percent(covered, count):
    return 100.0 * covered / count if count else 100.0


def main():
    export_path, root = sys.argv[1], sys.argv[2]
    with open(export_path) as f:
        files = json.load(f)["data"][0]["files"]
    totals = collections.defaultdict(lambda: [0, 0, 0, 0])
    for entry in files:
        folder = os.path.dirname(os.path.relpath(entry["filename"], root))
        summary = entry["summary"]
        for key in (folder, "all module folders"):
            t = totals[key]
            t[0] += summary["lines"]["covered"]
            t[1] += summary["lines"]["count"]
            t[2] += summary["branches"]["covered"]
            t[3] += summary["branches"]["count"]
    total = totals.pop("all module folders")
    for folder in sorted(totals) + ["all module folders"]:
        lc, ln, bc, bn = totals[folder] if folder in totals else total
        print(f"{folder}: lines {percent(lc, ln):.1f}% ({lc}/{ln}), "
              f"branches {percent(bc, bn):.1f}% ({bc}/{bn})")


if __name__ == "__main__":
    main()
