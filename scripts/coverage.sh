#!/usr/bin/env bash
# The coverage run of `make coverage` over a tree configured with -DCOVERAGE=ON:
#   coverage.sh <coverage build folder> <jobs>
# Counts from earlier runs are removed; then make test's suites run (ctest, as make test runs
# them; their JUnit XML in <build>/coverage/tests.xml), a boot of every board of boards/ and
# every scenario of boards/scenarios/; then gcovr reads the counts of both worlds (the 32-bit
# programs wrote theirs under qemu-i386 where the host does not run them) and writes
#   <build>/coverage/index.html      per-file line and branch report (HTML, with sources)
#   <build>/coverage/cobertura.xml   the same for CI systems (Cobertura XML)
#   <build>/coverage/summary.json    gcovr's per-file figures
#   <build>/coverage/files.txt       per-file lines and branches, as text
#   <build>/coverage/firmware-missed.txt  every firmware line not run and every firmware line
#                                    with a branch not taken (docs/coverage.md accounts for them)
# and prints the summary by area and module. Exit status 1 when a test failed (the report is
# written all the same), 2 on a broken run.
set -uo pipefail
build=$(cd "$1" && pwd) jobs=$2
source=$(cd "$(dirname "$0")/.." && pwd)
out="$build/coverage"
cd "$source" || exit 2
find "$build" -name '*.gcda' -delete
rm -rf "$out"
mkdir -p "$out"

status=0
# Each step's time, in seconds, after it.
started=$SECONDS
took() { echo "coverage: $1 took $((SECONDS - started)) s"; started=$SECONDS; }
echo "coverage: make test's suites"
(cd "$build" && ctest -j "$jobs" -LE sweep_boards --output-junit "$out/tests.xml" \
   > "$out/tests.log" 2>&1) || status=1
grep -E "tests passed|tests failed" "$out/tests.log"
[ "$status" -eq 0 ] || grep -E "^\s+[0-9]+ - .*\((Failed|Timeout|SEGFAULT|Subprocess)" "$out/tests.log"
took "the suites"

echo "coverage: a boot of every board and every scenario"
for board in boards/*.json; do
  "$build/bin/boardsim" boot --board "$board" > "$out/boot.log" 2>&1 ||
    { echo "coverage: boardsim boot --board $board failed"; status=1; }
done
"$build/bin/boardsim" scenarios > "$out/scenarios.log" 2>&1 ||
  { tail -5 "$out/scenarios.log"; status=1; }
took "the boots"

echo "coverage: reading the counts (gcovr)"
# Test code, GoogleTest and generated sources are not measured; a branch that the compiler adds
# for an exception or on a line that holds no code is not counted.
# gcovr through scripts/coverage-gcovr.py, run by the Python that runs gcovr itself.
gcovr_python=$(sed -n '1s/^#! *//p' "$(command -v gcovr)")
if ! $gcovr_python "$source/scripts/coverage-gcovr.py" --root "$source" "$build" -j "$jobs" \
     --filter "$source/firmware/" --filter "$source/host/" --filter "$source/lib/" \
     --filter "$source/tools/" \
     --exclude '.*/test/.*' \
     --exclude-unreachable-branches --exclude-throw-branches \
     --html-details "$out/index.html" --html-title "Coverage: firmware, host and tools" \
     --cobertura "$out/cobertura.xml" --cobertura-pretty \
     --json-summary "$out/summary.json" --json-summary-pretty \
     > "$out/gcovr.log" 2>&1; then
  tail -20 "$out/gcovr.log"
  exit 2
fi
took "gcovr"
python3 "$source/scripts/coverage-summary.py" "$out/summary.json" "$out/files.txt" || exit 2
python3 "$source/scripts/coverage-missed.py" "$out/cobertura.xml" "$source" firmware/ \
  > "$out/firmware-missed.txt" || exit 2
echo "firmware lines not run or with a branch not taken: $(wc -l < "$out/firmware-missed.txt")" \
  "($out/firmware-missed.txt)"
echo "report: $out/index.html, $out/cobertura.xml; per file: $out/files.txt"
exit "$status"
