#!/usr/bin/env bash
# Line and branch coverage of the module folders, counted while the tests run and while boardsim
# boots every board in boards/ with both builds of the driver. Called by `make coverage` after
# the instrumented build in build/coverage; writes build/coverage/html/index.html and the lcov
# tracefile build/coverage/coverage.info (source paths relative to the tree), and prints one
# summary line per module folder.
set -euo pipefail
dir=${1:-build/coverage}
jobs=${2:-2}
root=$(pwd)
profiles=$dir/profiles
rm -rf "$profiles" "$dir/html"
mkdir -p "$profiles"
export LLVM_PROFILE_FILE=$root/$profiles/%p-%m.profraw

ctest --test-dir "$dir" --output-on-failure -j "$jobs" > "$dir/ctest.log" 2>&1 ||
  { cat "$dir/ctest.log"; exit 1; }
for board in boards/*.toml; do
  for tool in boardsim boardsim-debug; do
    # A board may end its run with a halt or a reset loop on purpose (exit 3 to 5); only bad
    # input (2) or a crash means the board could not be measured.
    status=0
    "$dir/tools/boardsim/$tool" --board "$board" > /dev/null || status=$?
    if ((status == 2 || status > 5)); then
      echo "$tool --board $board exited with $status" >&2
      exit 1
    fi
  done
done

llvm-profdata-19 merge -sparse "$profiles"/*.profraw -o "$dir/coverage.profdata"
# llvm-cov takes the first program as its argument and every other one after -object.
objects=()
while IFS= read -r program; do
  if ((${#objects[@]} == 0)); then objects+=("$program"); else objects+=(-object "$program"); fi
done < <(find "$dir/tests" "$dir/tools" -maxdepth 2 -type f -perm -u+x | sort)
sources=(board_detect_pei board_policy_dxe)
llvm-cov-19 show -format=html -output-dir "$dir/html" -show-branches=count \
  -instr-profile "$dir/coverage.profdata" "${objects[@]}" "${sources[@]}" > /dev/null
llvm-cov-19 export -summary-only -instr-profile "$dir/coverage.profdata" "${objects[@]}" \
  "${sources[@]}" > "$dir/coverage.json"
# The tracefile whole or not at all: written beside, then renamed over the old one.
llvm-cov-19 export -format=lcov -instr-profile "$dir/coverage.profdata" "${objects[@]}" \
  "${sources[@]}" | sed "s|^SF:$root/|SF:|" > "$dir/coverage.info.tmp"
mv "$dir/coverage.info.tmp" "$dir/coverage.info"
python3 scripts/coverage_summary.py "$dir/coverage.json" "$root"
echo "html: $dir/html/index.html"
echo "lcov: $dir/coverage.info"
