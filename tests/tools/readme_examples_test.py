#!/usr/bin/env python3
"""Every example command line of README.md and boards/README.md runs as written and ends with the
exit status its comment gives ("exit N"; 0 when it names none). The lines run in order, in a
scratch folder with the repository's boards/ beside them, boardsim and boardsim-debug on the PATH
and the images of this build where the README names build/release/firmware.

usage: readme_examples_test.py BOARDSIM_DIR SOURCE_DIR IMAGES_DIR
"""
import os
import re
import subprocess
import sys
import tempfile

BOARDSIM_DIR, SOURCE, IMAGES = sys.argv[1:4]

# An indented line that runs a command of ours, maybe after environment settings.
EXAMPLE = re.compile(r"^    ((?:[A-Z_]+=\S+ )*(?:boardsim|boardsim-debug|parallel)\b.*)$")
COMMENT = re.compile(r"\s{2,}#\s")
STATUS = re.compile(r"\bexit (\d+)\b")


def examples():
    seen = set()
    for name in ("README.md", "boards/README.md"):
        with open(os.path.join(SOURCE, name)) as f:
            for number, line in enumerate(f, 1):
                m = EXAMPLE.match(line.rstrip("\n"))
                if not m:
                    continue
                text = m.group(1)
                split = COMMENT.search(text)
                command = text[:split.start()] if split else text
                comment = text[split.end():] if split else ""
                status = STATUS.search(comment)
                command = command.strip().replace("build/release/firmware", IMAGES)
                if command in seen:
                    continue
                seen.add(command)
                yield f"{name}:{number}", command, int(status.group(1)) if status else 0


failures = []
ran = 0
with tempfile.TemporaryDirectory() as scratch:
    os.symlink(os.path.join(SOURCE, "boards"), os.path.join(scratch, "boards"))
    env = dict(os.environ, PATH=BOARDSIM_DIR + os.pathsep + os.environ.get("PATH", ""))
    for key in ("CI_NODE_INDEX", "CI_NODE_TOTAL", "SLURM_ARRAY_TASK_ID", "SLURM_ARRAY_TASK_COUNT",
                "SLURM_ARRAY_TASK_MIN", "JOB_COMPLETION_INDEX", "PARALLEL_SEQ"):
        env.pop(key, None)
    for where, command, status in examples():
        r = subprocess.run(command, shell=True, cwd=scratch, env=env, capture_output=True,
                           text=True, timeout=1200)
        ran += 1
        if r.returncode != status:
            failures.append(f"{where}: {command}\n  exit status {r.returncode}, the README says "
                            f"{status}\n  stderr: {r.stderr[-400:]!r}")

if ran < 25:
    failures.append(f"only {ran} example lines found in the READMEs")
for f in failures:
    print(f)
print(f"README examples: {ran} run, {len(failures)} failing")
sys.exit(1 if failures else 0)
