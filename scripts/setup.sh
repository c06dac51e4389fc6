#!/usr/bin/env bash
# Installs what a make target needs on a fresh Debian machine; does nothing when all is there.
#   scripts/setup.sh run      boardsim: the compiler, CMake, Ninja and the host libraries
#   scripts/setup.sh images   and the image toolchain (clang-19, lld-19, llvm-19)
#   scripts/setup.sh bench    and Google Benchmark
#   scripts/setup.sh test     and GoogleTest, GoogleMock, GNU parallel, gdb (which the tests
#                             drive against boardsim's stub), clang-tidy-19 (the static
#                             analysis of the module code), xmllint (the JUnit reports' checks)
#                             lcov (genhtml and lcov -a read the coverage tracefiles) and clang's
#                             runtime (the sanitizers of the test build, and the coverage build
#                             the parity of coverage compares with)
#   scripts/setup.sh fuzz     the same (clang's runtime also holds libFuzzer and the sanitizers)
# Booting a board needs only the first set, so `make run` installs no more than that.
set -euo pipefail

run=(cmake ninja-build ccache g++ pkgconf python3 libtomlplusplus-dev nlohmann-json3-dev
     libcli11-dev libfmt-dev libcapstone-dev libssl-dev libpugixml-dev libjemalloc-dev libelf-dev)
images=(clang-19 lld-19 llvm-19)
bench=(libbenchmark-dev)
test=(libgtest-dev libgmock-dev parallel gdb clang-tidy-19 libxml2-utils lcov libclang-rt-19-dev)
fuzz=()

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

# unicorn, the emulated processors of --images: 2.1 or later. Debian 12's 2.0.1 takes every store
# of an emulated processor off its fast path (each one goes through the check for code written on
# its page, about 55 ns a store, and a boot with the images makes thousands); 2.1.1 does not. It
# comes from Debian 13 (trixie), whose package needs nothing newer than Debian 12's C library.
# Where apt knows no 2.1, trixie is added pinned at priority 1, so that nothing else is ever taken
# from it.
unicorn_version=$(dpkg-query -W -f='${Version}' libunicorn-dev 2>/dev/null || true)
if ! dpkg --compare-versions "${unicorn_version:-0}" ge 2.1; then
  echo "installing: libunicorn-dev 2.1 (from Debian trixie)"
  export DEBIAN_FRONTEND=noninteractive
  if ! apt-cache policy libunicorn-dev 2>/dev/null | grep -q ' 2\.1'; then
    cat > /etc/apt/sources.list.d/boardsim-trixie.sources <<'SOURCES'
Types: deb
URIs: http://deb.debian.org/debian
Suites: trixie
Components: main
Signed-By: /usr/share/keyrings/debian-archive-keyring.gpg
SOURCES
    cat > /etc/apt/preferences.d/boardsim-trixie.pref <<'PINS'
Package: *
Pin: release n=trixie
Pin-Priority: 1
PINS
    apt-get update -qq
  fi
  apt-get install -y -qq libunicorn-dev/trixie >/dev/null
fi
