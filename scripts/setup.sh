#!/usr/bin/env bash
# Installs what the build and the tests need on a fresh Debian machine.
# Only missing packages are installed; a machine that has everything is left alone.
set -euo pipefail

packages=(
  build-essential
  cmake
  ninja-build
  g++-multilib          # the 32-bit host world (-m32)
  googletest            # GoogleTest sources, built here for both bitnesses
  nlohmann-json3-dev    # machine descriptions
  libcli11-dev          # the simulator's command line
  libunicorn-dev        # the x86 emulator that runs the firmware images on the virtual board
  g++-mingw-w64-i686    # PE32 firmware images
  g++-mingw-w64-x86-64  # PE32+ firmware images
  binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64
  qemu-user             # qemu-i386: runs the 32-bit world where the kernel does not execute
                        # i386 programs, and keeps that road tested where it does
  uefitool-cli          # UEFIExtract: an outside reader of our firmware volumes
  clang-14              # the fuzz build (libFuzzer harnesses, fuzz/)
  libclang-rt-14-dev    # libFuzzer and the sanitizer runtimes for clang, both bitnesses
  gcovr                 # make coverage: reads gcc's line and branch counts
  python3               # make coverage's summary; the seed corpus zips of the fuzzing services'
                        # build; the check of the docs' samples (scripts/doc-samples.py)
  gdb                   # stepping through firmware code (docs/debugging.md) and its test
  gdbserver             # attaching GDB to a native half of a boot
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done

if [ ${#missing[@]} -eq 0 ]; then
  exit 0
fi

echo "setup: installing ${missing[*]}"
sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then
  sudo_cmd=(sudo)
fi
export DEBIAN_FRONTEND=noninteractive
# A fresh machine often runs an install of its own at boot: wait for the package manager's
# lock (up to 20 minutes) instead of failing on it.
apt_get=("${sudo_cmd[@]}" apt-get -o DPkg::Lock::Timeout=1200)
# The package lists have a lock of their own, which the timeout does not cover: retry.
for attempt in $(seq 1 120); do
  if "${apt_get[@]}" update -qq; then
    break
  fi
  if [ "$attempt" -eq 120 ]; then
    echo "setup: apt-get update kept failing" >&2
    exit 1
  fi
  echo "setup: apt-get update failed (another install running?): retrying in 10 s" >&2
  sleep 10
done
"${apt_get[@]}" install -y -qq --no-install-recommends "${missing[@]}"
echo "setup: installed ${missing[*]}"
