#!/usr/bin/env bash
# Installs what a make target needs on a fresh Debian machine; does nothing when all is there.
#   scripts/setup.sh run      boardsim: the compiler, CMake, Ninja and the host libraries
#   scripts/setup.sh images   and the image toolchain (clang-19, lld-19, llvm-19)
#   scripts/setup.sh bench    and Google Benchmark
#   scripts/setup.sh test     and GoogleTest, GoogleMock, GNU parallel and gdb (which the tests
#                             drive against boardsim's stub)
#   scripts/setup.sh fuzz     and clang's runtime (libFuzzer, the sanitizers, coverage)
# Booting a board needs only the first set, so `make run` installs no more than that.
set -euo pipefail

run=(cmake ninja-build ccache g++ pkgconf python3 libtomlplusplus-dev nlohmann-json3-dev
     libcli11-dev libfmt-dev libunicorn-dev libcapstone-dev libssl-dev)
images=(clang-19 lld-19 llvm-19)
bench=(libbenchmark-dev)
test=(libgtest-dev libgmock-dev parallel gdb)
fuzz=(libclang-rt-19-dev)

case "${1:-test}" in
  run) packages=("${run[@]}") ;;
  images) packages=("${run[@]}" "${images[@]}") ;;
  bench) packages=("${run[@]}" "${images[@]}" "${bench[@]}") ;;
  test) packages=("${run[@]}" "${images[@]}" "${bench[@]}" "${test[@]}") ;;
  fuzz) packages=("${run[@]}" "${images[@]}" "${bench[@]}" "${test[@]}" "${fuzz[@]}") ;;
  *) echo "usage: scripts/setup.sh [run|images|bench|test|fuzz]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg -s "$p" >/dev/null 2>&1 || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}" >/dev/null
fi
