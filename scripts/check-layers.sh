#!/usr/bin/env bash
# The layers, from what the compiler really read: no source under firmware/, lib/ or host/
# includes a header under tools/, and no source under lib/ one under host/. (Firmware tests
# drive the modules on the host board and foundation, so they include host/ by design.)
# Reads the header lists that ninja keeps for every object of a built tree (ninja -t deps);
# the first file of each list is the source compiled.
#   check-layers.sh <build folder> <source folder>
set -euo pipefail
build=$(realpath "$1")
src=$(realpath "$2")
cd "$build"
deps=$(ninja -t deps)
# Headers are listed relative to the build folder or absolute: match both spellings.
prefix() { printf '%s|%s' "$(realpath -m --relative-to="$build" "$src/$1")/" "$src/$1/"; }
awk -v firmware="$(prefix firmware)" -v lib="$(prefix lib)" -v host="$(prefix host)" \
    -v tools="$(prefix tools)" '
  function under(path, spellings,   n, s, i) {
    n = split(spellings, s, "|")
    for (i = 1; i <= n; i++) if (index(path, s[i]) == 1) return 1
    return 0
  }
  /^[^ ]/ { source = ""; stale = ($0 ~ /\(STALE\)$/); first = 1; next }
  /^    / {
    path = substr($0, 5)
    if (first) {
      first = 0
      if (!stale) { source = path; sources++ }
      if (under(source, firmware) || under(source, lib) || under(source, host)) checked++
      next
    }
    if (source == "") next
    if (under(path, tools) && (under(source, firmware) || under(source, lib) || under(source, host))) {
      print source " includes " path; bad++
    }
    if (under(path, host) && under(source, lib)) {
      print source " includes " path; bad++
    }
  }
  END {
    if (checked == 0) { print "no object of firmware/, lib/ or host/ has a header list: is the tree built with Ninja?"; exit 1 }
    if (bad) { print bad " include(s) against the layers"; exit 1 }
    print checked " sources of firmware/, lib/ and host/ checked: no include against the layers"
  }' <<<"$deps"
