#!/usr/bin/env bash
# Merges corpora found on other machines into this machine's (make fuzz-merge):
#   fuzz-merge.sh <fuzz build folder> <folder>...
# Each <folder> is a corpora folder as `make fuzz` leaves it (build-fuzz/fuzz-work: one folder
# per harness, its corpus in <harness>/corpus) or a folder of one corpus folder per harness
# (<harness>/). For every harness, libFuzzer's merge (-merge=1) adds to
# <fuzz build>/fuzz-work/<harness>/corpus the inputs of the other folders that reach coverage
# it lacks; `make fuzz` goes on from there.
#
# libFuzzer's merge restarts the harness program itself. A 32-bit harness on a host that runs
# i386 programs only through qemu-i386 cannot be restarted that way, so its corpora are joined
# instead: every distinct input is kept (by content), none is dropped for lack of new coverage.
set -euo pipefail
build=$(cd "$1" && pwd)
shift
[ "$#" -gt 0 ] || { echo "usage: fuzz-merge.sh <fuzz build folder> <corpora folder>..."; exit 2; }
src=$(cd "$(dirname "$0")/.." && pwd)
native32=yes
grep -q '^PEI_PROBE_RUN:INTERNAL=0$' "$build/CMakeCache.txt" || native32=no
status=0
for harness in $(ls "$src/fuzz/corpus"); do
  program="$build/fuzz/$harness"
  target="$build/fuzz-work/$harness/corpus"
  inputs=()
  for folder in "$@"; do
    for candidate in "$folder/$harness/corpus" "$folder/$harness"; do
      if [ -d "$candidate" ] && [ "$(cd "$candidate" && pwd)" != "$target" ]; then
        inputs+=("$candidate")
        break
      fi
    done
  done
  [ "${#inputs[@]}" -gt 0 ] || continue
  [ -x "$program" ] || { echo "$harness: $program is not built (make fuzz-build)"; exit 1; }
  mkdir -p "$target"
  before=$(ls "$target" | wc -l)
  if [ "$(od -An -tx1 -j4 -N1 "$program" | tr -d ' ')" = 01 ] && [ "$native32" = no ]; then
    for folder in "${inputs[@]}"; do
      find "$folder" -maxdepth 1 -type f -print0 |
        while IFS= read -r -d '' f; do
          cp -n "$f" "$target/$(sha1sum "$f" | cut -c1-40)"
        done
    done
    how="joined (32-bit harness under the emulator)"
  else
    log="$build/fuzz-work/$harness/merge.log"
    if ! "$program" -merge=1 -timeout=60 -rss_limit_mb=3072 -max_len=16384 \
         -artifact_prefix="$build/fuzz-work/$harness/" "$target" "${inputs[@]}" > "$log" 2>&1; then
      tail -20 "$log"
      status=1
      continue
    fi
    how="merged"
  fi
  echo "$harness: $how ${#inputs[@]} corpora: $before -> $(ls "$target" | wc -l) inputs"
done
exit $status
