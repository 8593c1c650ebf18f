#!/usr/bin/env bash
# Runs one libFuzzer harness for a number of seconds over its seed corpus:
#   fuzz-run.sh <seconds (FUZZ_SECONDS overrides)> <work folder> <seed corpus> <emulator or ""> <harness>
#               [libFuzzer options...]
# New inputs go to <work folder>/corpus (the seed corpus in the repository is only read);
# a finding is written to <work folder>/ and fails the run. The last lines of libFuzzer's
# output (executions, coverage) are printed.
set -euo pipefail
seconds=${FUZZ_SECONDS:-$1} work=$2 seeds=$3 emulator=$4 harness=$5
shift 5
options=("$@")
mkdir -p "$work/corpus"
command=("$harness")
if [ -n "$emulator" ]; then
  command=("$emulator" "$harness")
  # LeakSanitizer cannot stop the emulated threads; a small quarantine keeps the 32-bit address
  # space, which the emulator shares, from filling.
  export ASAN_OPTIONS="detect_leaks=0:quarantine_size_mb=16${ASAN_OPTIONS:+:$ASAN_OPTIONS}"
fi
log="$work/last.log"
corpora=("$work/corpus" "$seeds")
if [ -n "$emulator" ]; then
  # A 32-bit libFuzzer cannot list a folder under the emulator (the 64-bit directory offsets do
  # not fit its readdir), so it would start from an empty corpus: the files of both folders are
  # given to it by name, and new inputs still go to the work folder.
  list="$work/seed-inputs"
  find "$work/corpus" "$seeds" -maxdepth 1 -type f | sort | paste -sd, - > "$list"
  corpora=("$work/corpus")
  [ -s "$list" ] && corpora=(-seed_inputs=@"$list" "$work/corpus")
  # A few executions a second: inputs of every length from the start, rather than lengths that
  # grow with the number of executions.
  corpora=(-len_control=0 "${corpora[@]}")
fi
status=0
"${command[@]}" -max_total_time="$seconds" -timeout=60 -rss_limit_mb=3072 -max_len=16384 \
  -print_final_stats=1 -artifact_prefix="$work/" ${options[@]+"${options[@]}"} "${corpora[@]}" \
  >"$log" 2>&1 || status=$?
grep -E "^(#[0-9]+.*DONE|stat::number_of_executed_units|stat::new_units_added)|ERROR|SUMMARY" "$log" || true
if [ "$status" -ne 0 ]; then
  tail -60 "$log"
  exit "$status"
fi
# A run that never read its seeds fuzzed from nothing: that is a failure of the run.
if [ -n "$(find "$seeds" -maxdepth 1 -type f -size +0 -print -quit)" ] &&
   ! grep -qE "^INFO: seed corpus: files: [1-9]" "$log"; then
  echo "fuzz-run.sh: the harness did not read its seed corpus $seeds"
  grep -E "^INFO:" "$log" || true
  exit 1
fi
