#!/usr/bin/env python3
"""Runs a program natively and checks its exit status, the way a shell reports it (128 + the
signal's number when a signal ended it). Exits 0 when the status is the expected one, 1 when it
is not, and 77 (skipped) when the host cannot execute the program at all: a host without IA-32
support refuses an IA-32 program with ENOEXEC.

  run_native.py [--expect-status N] <program> [arguments...]
"""

import errno
import subprocess
import sys


def main():
    args = sys.argv[1:]
    expected = 0
    if args[:1] == ["--expect-status"]:
        expected = int(args[1])
        args = args[2:]
    try:
        status = subprocess.run(args).returncode
    except OSError as e:
        if e.errno == errno.ENOEXEC:
            print("this host cannot execute %s: skipped" % args[0])
            return 77
        raise
    if status < 0:
        status = 128 - status
    if status != expected:
        print("%s exited with status %d, expected %d" % (args[0], status, expected))
        return 1
    return 0


if __name__ == "__main__":
    sys.exit(main())
