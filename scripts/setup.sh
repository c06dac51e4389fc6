#!/usr/bin/env bash
# Installs what the build needs on a fresh Debian machine; does nothing when all is there.
set -euo pipefail
packages=(cmake ninja-build ccache g++ clang-19 lld-19 llvm-19 libclang-rt-19-dev libgtest-dev libgmock-dev
          libbenchmark-dev libtomlplusplus-dev nlohmann-json3-dev libcli11-dev libfmt-dev python3
          libunicorn-dev libcapstone-dev pkgconf)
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
