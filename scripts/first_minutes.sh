#!/usr/bin/env bash
# Times a newcomer's first minutes, as README.md quotes them: a fresh clone of this tree's HEAD in
# a temporary folder with an empty compiler cache, then `make run` and `make test`, each timed;
# then an edit to one module source, rebuilt with its tests run again (`make test TESTS=nics`);
# and the slowest compile steps of each build from Ninja's log.
# The packages are the machine's: on a fresh machine `make run` first installs what booting needs
# and `make test` the rest (scripts/setup.sh), which this script cannot undo to time again.
# Usage: scripts/first_minutes.sh [number of slowest steps to list, default 8]
set -euo pipefail
slowest=${1:-8}
source_tree=$(cd "$(dirname "$0")/.." && pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT

git clone -q "$source_tree" "$work/tree"
export CCACHE_DIR="$work/ccache"
cd "$work/tree"

# timed <label> <command...>: runs the command, its output in $work/<label>.log, and prints the
# wall-clock seconds it took; a failure stops the script with the log's end.
timed() {
  local label=$1
  shift
  local start end
  start=$(date +%s%N)
  if ! "$@" > "$work/$label.log" 2>&1; then
    tail -n 30 "$work/$label.log"
    echo "first_minutes: '$*' failed" >&2
    exit 1
  fi
  end=$(date +%s%N)
  printf '%-48s %4d s\n' "$label" $(((end - start) / 1000000000))
}

# slowest_steps <build dir>: the longest build steps of Ninja's log, in seconds.
slowest_steps() {
  awk 'NR > 1 { printf "  %6.1f s  %s\n", ($2 - $1) / 1000, $4 }' "$1/.ninja_log" |
    sort -rn | head -n "$slowest"
}

echo "fresh clone of $(git rev-parse --short HEAD), empty compiler cache, $(nproc) cores"
timed "make run (to the report)" make run
timed "make test (every test)" make test
echo "// touched" >> board_policy_dxe/policy/lan_macs.cpp
timed "edit lan_macs.cpp, then make test TESTS=nics" make test TESTS=nics
echo "slowest steps of make run:"
slowest_steps build/release
echo "slowest steps of make test:"
slowest_steps build/asan
