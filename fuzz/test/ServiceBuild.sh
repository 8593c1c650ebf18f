#!/usr/bin/env bash
# Runs .clusterfuzzlite/build.sh as the fuzzing services run it (the environment of their
# AddressSanitizer + libFuzzer build), checks what it put into $OUT, and runs every harness it
# built for a few seconds over the seed corpus unpacked from its zip, as the services do.
#   ServiceBuild.sh <work folder> <seconds> <emulator of 32-bit programs or "">
set -euo pipefail
work=$1 seconds=$2 emulator=$3
src=$(cd "$(dirname "$0")/../.." && pwd)
rm -rf "$work"
mkdir -p "$work/out" "$work/work"
flags="-O1 -fno-omit-frame-pointer -gline-tables-only -DFUZZING_BUILD_MODE_UNSAFE_FOR_PRODUCTION"
flags="$flags -fsanitize=address -fsanitize-address-use-after-scope -fsanitize=fuzzer-no-link"
# The services' compilers are clang and clang++; here clang 14 (scripts/setup.sh installs it).
# No compiler cache: the services have none.
env -u CMAKE_C_COMPILER_LAUNCHER -u CMAKE_CXX_COMPILER_LAUNCHER \
  CC=clang-14 CXX=clang++-14 CFLAGS="$flags" CXXFLAGS="$flags -stdlib=libc++" \
  LIB_FUZZING_ENGINE=-fsanitize=fuzzer OUT="$work/out" WORK="$work/work" SRC="$src/.." \
  SANITIZER=address FUZZING_ENGINE=libfuzzer ARCHITECTURE=x86_64 \
  FUZZ_BUILD_JOBS=${FUZZ_BUILD_JOBS:-2} \
  "$src/.clusterfuzzlite/build.sh" > "$work/build.log" 2>&1 || { tail -40 "$work/build.log"; exit 1; }
tail -1 "$work/build.log"

# Every harness with a seed corpus, or those FUZZ_HARNESSES names.
expected=${FUZZ_HARNESSES:-$(ls "$src/fuzz/corpus")}
status=0
for h in $expected; do
  if [ ! -x "$work/out/$h" ] || [ ! -s "$work/out/${h}_seed_corpus.zip" ]; then
    echo "$h: harness or seed corpus zip missing from \$OUT"
    status=1
    continue
  fi
  seeds="$work/seeds/$h"
  mkdir -p "$seeds"
  python3 -m zipfile -e "$work/out/${h}_seed_corpus.zip" "$seeds"
  if [ "$(ls "$seeds" | wc -l)" -ne "$(ls "$src/fuzz/corpus/$h" | wc -l)" ]; then
    echo "$h: the zip does not hold every seed of fuzz/corpus/$h"
    status=1
  fi
  # A 32-bit harness goes through the emulator where this host does not run i386 programs.
  run_with=""
  if [ -n "$emulator" ] && [ "$(od -An -tx1 -j4 -N1 "$work/out/$h" | tr -d ' ')" = 01 ]; then
    run_with=$emulator
  fi
  dict=()
  [ -f "$work/out/$h.dict" ] && dict=(-dict="$work/out/$h.dict")
  echo "== $h${dict[0]:+ (with its dictionary)}"
  "$src/scripts/fuzz-run.sh" "$seconds" "$work/run/$h" "$seeds" "$run_with" "$work/out/$h" \
    ${dict[@]+"${dict[@]}"} || status=1
done
exit $status
