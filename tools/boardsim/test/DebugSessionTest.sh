#!/usr/bin/env bash
# GDB in batch mode through the session of docs/debugging.md (DebugSession.gdb) on this host's
# road: boardsim boot --debug pei, attached with the very command the boot prints. It must stop
# at PchEarlyInit's entry point, show the policy build's locals and the Setup value it read,
# stop at the chosen register write in the routine that makes it (a conditional breakpoint) and
# at the board's record of it (--break-on) with the trace up to it, and let the boot finish.
#   DebugSessionTest.sh <boardsim> <session.gdb>
set -euo pipefail
boardsim=$1
session=$2
work=$(mktemp -d)
boot_pid=
cleanup() {
  [ -n "$boot_pid" ] && kill "$boot_pid" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  echo "--- boardsim's messages:"; cat "$work/boot.err"
  echo "--- GDB:"; cat "$work/gdb.txt" 2>/dev/null || true
  exit 1
}

"$boardsim" boot --debug pei --setup StateAfterG3=1 --break-on writes,pci:00:1f.0:0x0a4 \
  >"$work/boot.out" 2>"$work/boot.err" &
boot_pid=$!
for _ in $(seq 1200); do
  grep -q "attach with:" "$work/boot.err" && break
  kill -0 "$boot_pid" 2>/dev/null || fail "boardsim ended before waiting for GDB"
  sleep 0.1
done
attach=$(sed -n '/attach with:/{n;s/^ *//;p;q}' "$work/boot.err")
[ -n "$attach" ] || fail "no attach command printed"
case "$attach" in gdb\ *) ;; *) fail "the attach command is not a gdb command: $attach" ;; esac
eval "$attach -batch -nx -x \"\$session\"" >"$work/gdb.txt" 2>&1 || fail "gdb failed"
wait "$boot_pid" || fail "boardsim exited with status $?"
boot_pid=

expect() {
  grep -qE -- "$1" "$work/gdb.txt" || fail "GDB's output lacks /$1/ ($2)"
}
expect '^Breakpoint 1, PchEarlyInitEntry \(' "stops at the entry point"
expect '^Breakpoint 2, BuildPchPolicy \(' "stops in the policy build"
expect '^generation = @0x[0-9a-f]+: \{Generation = LptH' "info locals shows a named local's value"
expect '^setup = 0x[0-9a-f]+' "info locals shows the Setup record's local"
expect '^\$1 = 1$' "the Setup edit as the policy build read it"
expect '^Breakpoint 3, PciCfgWrite16 \(.*offset=164' "stops at the firmware's write of the register"
expect '^#2 .* ApplyStateAfterG3 \(' "the write is ApplyStateAfterG3's"
expect '^\$2 = 1$' "the policy record's field the write comes from"
expect '^Breakpoint 4, host::board::BreakOnAccess \(' "stops at the board's record of the write"
expect 'kind = host::board::AccessKind::CfgWrite' "the access is the configuration write"
expect 'cfg-write +pci:00:1f\.0:0x0a4 ' "the trace ends with the write"
expect 'exited normally' "PEI runs to its end"
grep -q "^summary: .*PEI returned EFI_SUCCESS" "$work/boot.out" || fail "no report after the session"
echo "the session of docs/debugging.md ran as written"
