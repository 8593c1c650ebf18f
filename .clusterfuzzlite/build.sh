#!/bin/bash -eu
# Builds the fuzz harnesses as OSS-Fuzz and ClusterFuzzLite build a project (their image runs
# this script as $SRC/build.sh; docs/scaling.md). It honours what those services set:
#   $CC $CXX               the compilers (clang)
#   $CFLAGS $CXXFLAGS      the sanitizer and coverage instrumentation of the chosen build
#   $LIB_FUZZING_ENGINE    how a harness links its engine (-fsanitize=fuzzer for libFuzzer)
#   $OUT                   where each harness goes, with <harness>_seed_corpus.zip and, where
#                          one helps, <harness>.dict
#   $WORK                  scratch space for the build (default: a folder in /tmp)
#   $SRC                   (not read: the sources are the folder above this script)
# FUZZ_HARNESSES="a b" builds only those harnesses; FUZZ_BUILD_JOBS compile jobs (default: one
# per processor).
#
# Harnesses of the 32-bit world (pei_*) are i386 programs, as the PEI code they fuzz; the
# 64-bit world's are x86-64. The services' C++ flags name libc++, which their images have for
# x86-64 only: the harnesses link the GNU C++ library of each world instead.
src=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
: "${CC:?}" "${CXX:?}" "${OUT:?}" "${LIB_FUZZING_ENGINE:?}"
CFLAGS=${CFLAGS:-} CXXFLAGS=${CXXFLAGS:-}
build=${WORK:-$(mktemp -d)}/platform-fuzz-build
cxxflags=$(echo " $CXXFLAGS " | sed -e 's/ -stdlib=libc++ / /g' -e 's/^ *//' -e 's/ *$//')

# FUZZ=ON: the harnesses of fuzz/ over the same libraries as the tests; SANITIZE=OFF and the
# engine named: the instrumentation is the service's, from the flags above.
cmake -S "$src" -B "$build" -G Ninja -DFUZZ=ON -DSANITIZE=OFF \
  -DCMAKE_C_COMPILER="$CC" -DCMAKE_CXX_COMPILER="$CXX" \
  -DCMAKE_C_FLAGS="$CFLAGS" -DCMAKE_CXX_FLAGS="$cxxflags" \
  -DFUZZ_ENGINE="$LIB_FUZZING_ENGINE"
# Every harness has its seed corpus in fuzz/corpus/<harness>.
harnesses=${FUZZ_HARNESSES:-$(ls "$src/fuzz/corpus")}
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-$(nproc)}" --target $harnesses

mkdir -p "$OUT"
for h in $harnesses; do
  cp "$build/fuzz/$h" "$OUT/$h"
  # The seed corpus, flat, as the services unpack it.
  rm -f "$OUT/${h}_seed_corpus.zip"
  (cd "$src/fuzz/corpus/$h" && python3 -m zipfile -c "$OUT/${h}_seed_corpus.zip" *)
  if [ -f "$src/fuzz/dict/$h.dict" ]; then
    cp "$src/fuzz/dict/$h.dict" "$OUT/$h.dict"
  elif [ "$h" = board_description ] || [ "$h" = state_file ]; then
    # JSON inputs: the keys and words of the seeds, and JSON's own tokens.
    python3 - "$src/fuzz/corpus/$h" > "$OUT/$h.dict" <<'PY'
import json, os, sys
words = set()
def walk(v):
    if isinstance(v, dict):
        for k, x in v.items():
            words.add(k)
            walk(x)
    elif isinstance(v, list):
        for x in v:
            walk(x)
    elif isinstance(v, str) and len(v) < 40:
        words.add(v)
for name in sorted(os.listdir(sys.argv[1])):
    try:
        walk(json.load(open(os.path.join(sys.argv[1], name))))
    except ValueError:
        pass
for t in ["{", "}", "[", "]", ":", ",", "true", "false", "null", "0x"]:
    print('"%s"' % t)
for w in sorted(words):
    print('"%s"' % "".join(c if c.isalnum() or c in " -_.:" else "\\x%02x" % ord(c) for c in w))
PY
  fi
done
echo "build.sh: built $(echo $harnesses | wc -w) harnesses into $OUT"
