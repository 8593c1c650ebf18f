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
  g++-mingw-w64-i686    # PE32 firmware images
  g++-mingw-w64-x86-64  # PE32+ firmware images
  binutils-mingw-w64-i686
  binutils-mingw-w64-x86-64
  uefitool-cli          # UEFIExtract: an outside reader of our firmware volumes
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
"${sudo_cmd[@]}" apt-get update -qq
"${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
