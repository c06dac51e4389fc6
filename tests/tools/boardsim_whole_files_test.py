#!/usr/bin/env python3
"""Every file boardsim writes is written whole or not at all: killed at each of its write calls
in turn (a preloaded library counts write, writev, pwrite, fsync and rename and sends SIGKILL at
the one asked for), boardsim leaves the earlier good file exactly as it was, and once it runs to
the end, the new file whole; two boardsim updating one stored report at once leave one of the two
reports whole, a hundred times over.

usage: boardsim_whole_files_test.py BOARDSIM KILL_AT_WRITE_LIBRARY BOARDS_DIR
"""
import concurrent.futures
import json
import os
import signal
import subprocess
import sys
import tempfile

BOARDSIM, PRELOAD, BOARDS = sys.argv[1], sys.argv[2], sys.argv[3]
failures = []
# A kill can come at any call, the last one (the rename) included; more calls than this would
# mean the writer never finishes.
MOST_CALLS = 400
PAIRS = 100


def run(args, kill_at=0):
    env = dict(os.environ)
    env["LD_PRELOAD"] = PRELOAD
    env["BOARDSIM_KILL_AT_CALL"] = str(kill_at)
    # The sanitizer build's runtime wants to be first among the libraries; the preloaded one
    # only counts calls.
    env["ASAN_OPTIONS"] = env.get("ASAN_OPTIONS", "") + ":verify_asan_link_order=0"
    return subprocess.run([BOARDSIM] + args, capture_output=True, env=env, timeout=120)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def killed_at_every_call(name, args, path, old):
    """Kills the run at call 1, 2, ... until it gets to its end; after each kill the file must be
    the old one, after the whole run the new one, valid JSON where it is JSON."""
    for n in range(1, MOST_CALLS + 1):
        with open(path, "wb") as f:
            f.write(old)
        r = run(args, kill_at=n)
        if r.returncode == -signal.SIGKILL:
            if read(path) != old:
                failures.append(f"{name}: killed at write call {n}, the earlier file is "
                                f"{len(read(path))} bytes instead of the {len(old)} it had")
                return
            continue
        if r.returncode not in (0, 1):
            failures.append(f"{name}: exit status {r.returncode}: {r.stderr[-300:]!r}")
            return
        new = read(path)
        if new == old:
            failures.append(f"{name}: the run ended but the file is the earlier one")
        elif path.endswith(".json"):
            try:
                json.loads(new)
            except ValueError as e:
                failures.append(f"{name}: the new file is not JSON: {e}")
        if n < 3:
            failures.append(f"{name}: only {n - 1} write calls: the preloaded counter saw nothing")
        return
    failures.append(f"{name}: still killed after {MOST_CALLS} write calls")


with tempfile.TemporaryDirectory() as tmp:
    stored = os.path.join(tmp, "stored.json")
    # The earlier good file is another board's report, so that old and new differ.
    earlier = subprocess.run([BOARDSIM, "--board", os.path.join(BOARDS, "nic_missing.toml"),
                              "--json"], capture_output=True).stdout
    killed_at_every_call("--update-expected", ["--expect", stored, "--update-expected"], stored,
                         earlier)
    trace = os.path.join(tmp, "trace.json")
    killed_at_every_call("--trace", ["--trace", trace, "--trace-filter", "phase,pcd"], trace,
                         earlier)
    serial = os.path.join(tmp, "serial.txt")
    killed_at_every_call("--serial-log", ["--serial-log", serial], serial, b"an earlier log\n")

    # Two updates of one stored report at once: the file is one of the two, whole.
    reports = {}
    for board in ("default", "no_m2_slot"):
        path = os.path.join(tmp, f"{board}.json")
        subprocess.run([BOARDSIM, "--board", os.path.join(BOARDS, f"{board}.toml"), "--expect",
                        path, "--update-expected"], capture_output=True)
        reports[board] = read(path)
    if reports["default"] == reports["no_m2_slot"]:
        failures.append("concurrent updates: the two boards give the same report")

    def pair(i):
        path = os.path.join(tmp, f"pair{i}.json")
        writers = [subprocess.Popen([BOARDSIM, "--board", os.path.join(BOARDS, f"{board}.toml"),
                                     "--expect", path, "--update-expected"],
                                    stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                   for board in reports]
        statuses = [w.wait() for w in writers]
        left = read(path)
        return statuses, left in reports.values()

    with concurrent.futures.ThreadPoolExecutor(max_workers=4) as pool:
        for i, (statuses, whole) in enumerate(pool.map(pair, range(PAIRS))):
            if statuses != [0, 0] or not whole:
                failures.append(f"concurrent updates, pair {i}: exit statuses {statuses}, "
                                f"{'one report whole' if whole else 'neither report whole'}")
                break
    leftovers = [name for name in os.listdir(tmp) if name.startswith(".pair")]
    if leftovers:
        failures.append(f"concurrent updates left temporary files: {leftovers[:3]}")

if failures:
    print("\n".join(failures))
    sys.exit(1)
print("all cases hold")
