#!/usr/bin/env bash
# Compiles each module source as freestanding code for x86-64 (the DXE driver) and i686 (the
# PEI module), the way the image build does, and fails on the first one that does not compile.
set -u
clang=$1
root=$2
flags=(-std=c++20 -ffreestanding -nostdlibinc -fno-exceptions -fno-rtti -fno-stack-protector
       -Wall -Wextra -Werror -Wno-unused-parameter -I"$root/platform" -I"$root/include")
status=0
check() {
  local target=$1 dir=$2
  shift 2
  for f in "$root/$dir"/*.cpp "$root/$dir"/*/*.cpp; do
    [ -e "$f" ] || continue
    if ! "$clang" --target="$target" "${flags[@]}" -I"$root/$dir" "$@" -c "$f" -o /dev/null; then
      echo "FAIL: $f does not compile freestanding for $target"
      status=1
    fi
  done
}
check x86_64-unknown-windows board_policy_dxe -mno-red-zone
check i686-unknown-windows board_detect_pei
[ $status -eq 0 ] && echo "all module sources compile freestanding"
exit $status
