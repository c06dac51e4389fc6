#!/usr/bin/env python3
"""The virtual board's layers: a file in sim/<folder>/ includes only its own folder and the
folders above it in sim/README.md's list. Checks the tree given, and that the check refuses a
device model that reaches up into the boot flow."""
import pathlib
import re
import shutil
import sys
import tempfile

LAYER_LINE = re.compile(r"^\s*\d+\. `(\w+)/`")
INCLUDE = re.compile(r'^\s*#\s*include\s+"sim/(\w+)/')


def layers(root):
    order = [m.group(1) for line in (root / "sim/README.md").read_text().splitlines()
             if (m := LAYER_LINE.match(line))]
    if not order:
        raise SystemExit("sim/README.md lists no layers")
    return order


def violations(root):
    order = layers(root)
    rank = {folder: i for i, folder in enumerate(order)}
    found = []
    for folder in sorted(p for p in (root / "sim").iterdir() if p.is_dir()):
        if folder.name not in rank:
            found.append(f"sim/{folder.name}/ is not in sim/README.md's list of layers")
            continue
        for source in sorted(folder.rglob("*")):
            if source.suffix not in (".h", ".cpp", ".in"):
                continue
            for number, line in enumerate(source.read_text().splitlines(), 1):
                m = INCLUDE.match(line)
                if not m:
                    continue
                target = m.group(1)
                if target not in rank:
                    found.append(f"{source.relative_to(root)}:{number}: includes sim/{target}/, "
                                 "which is no layer")
                elif rank[target] > rank[folder.name]:
                    found.append(f"{source.relative_to(root)}:{number}: {folder.name}/ includes "
                                 f"sim/{target}/, a layer above it")
    return found


def refuses_an_upward_include(root):
    with tempfile.TemporaryDirectory() as scratch:
        tree = pathlib.Path(scratch)
        (tree / "sim/devices").mkdir(parents=True)
        (tree / "sim/boot").mkdir()
        shutil.copy(root / "sim/README.md", tree / "sim/README.md")
        for folder in layers(root):
            (tree / "sim" / folder).mkdir(exist_ok=True)
        (tree / "sim/devices/cmos_ram.cpp").write_text('#include "sim/boot/boot.h"\n')
        found = violations(tree)
    expected = "sim/devices/cmos_ram.cpp:1: devices/ includes sim/boot/, a layer above it"
    if found != [expected]:
        print(f"the check missed an upward include: {found}")
        return False
    return True


def main():
    root = pathlib.Path(sys.argv[1] if len(sys.argv) > 1 else ".").resolve()
    found = violations(root)
    for v in found:
        print(v)
    ok = refuses_an_upward_include(root)
    if found or not ok:
        return 1
    print(f"sim layers: {len(layers(root))} folders, every include goes down")
    return 0


if __name__ == "__main__":
    sys.exit(main())
