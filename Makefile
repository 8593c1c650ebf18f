# make run   build, then boot the default board with the simulator and print its report
# make test  build everything, then run every test of both host worlds and each fuzz harness briefly
# make fuzz  run every fuzz harness for FUZZ_SECONDS (default 60), FUZZ_JOBS at a time (default 1)
# make records  boot every board and scenario and rewrite their kept records (boards/records)
# make bench build the simulator optimised and without sanitizers (build-bench/), then time boots
# make coverage   build both host worlds with coverage counting (build-coverage/), run the tests
#                 and a boot of every board and scenario, report (docs/coverage.md)
# make fuzz-merge CORPORA="<folder>..."  merge corpora from other machines into build-fuzz's
# make fuzz-service  run the fuzzing services' build script (.clusterfuzzlite/build.sh) here
#                 and every harness it builds for a few seconds (docs/scaling.md)
# make sweep      the fault sweep of every board and scenario (SHARD=I/N: a share of it)
# make sweep-losses  rewrite boards/sweeps/, what each fault takes away, for every scenario
# make scenarios  every scenario, one line each (SHARD=I/N: a share of them)
BUILD ?= build
BENCH_BUILD ?= build-bench
BENCH_BOOTS ?= 200
JOBS ?= $(shell nproc)

FUZZ_BUILD ?= build-fuzz
FUZZ_SECONDS ?= 60
FUZZ_JOBS ?= 1

# JUnit XML of every test that `make test` runs, of the sweep and of the scenario runs.
RESULTS ?= $(BUILD)/test-results
# SHARD=I/N: `make sweep` and `make scenarios` run share I of N (docs/scaling.md).
SHARD ?=

COVERAGE_BUILD ?= build-coverage

.PHONY: all setup configure build run test bench clean fuzz-build fuzz sweep sweep-losses scenarios \
        coverage fuzz-merge fuzz-service records

all: build

setup:
	@scripts/setup.sh

# The host worlds build unoptimised with sanitizers: a third of the compile time of an optimised
# build, and the simulated boot still takes milliseconds. The firmware and the host layer carry
# full debug information (-g2, cmake/Worlds.cmake: a debugger shows their locals and records,
# docs/debugging.md); the tools and tests around them line tables only (-g1): sanitizer reports
# and backtraces keep their files and lines, and the build is a tenth faster than with -g2
# everywhere. The firmware images are always built with their own optimisation, whatever the
# host build type.
DEBUG_FLAGS = -DCMAKE_BUILD_TYPE=Debug -DCMAKE_C_FLAGS_DEBUG=-g1 -DCMAKE_CXX_FLAGS_DEBUG=-g1
configure: setup
	@cmake -S . -B $(BUILD) -G Ninja $(DEBUG_FLAGS) > $(BUILD).configure.log 2>&1 || { cat $(BUILD).configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/boardsim ]; then \
	  $(BUILD)/bin/boardsim boot; \
	else \
	  echo "build complete; the simulator (build/bin/boardsim) is not there yet"; \
	fi

# The tests, then every fuzz harness for a few seconds over its seed corpus; each run's results
# as JUnit XML in $(RESULTS)/ (tests.xml, fuzz.xml), both written whether tests pass or fail.
test: build fuzz-build
	@mkdir -p $(RESULTS)
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -LE sweep_boards \
	  --output-junit $(abspath $(RESULTS))/tests.xml
	@cd $(FUZZ_BUILD) && ctest --output-on-failure -j $(JOBS) --timeout 300 -LE services \
	  --output-junit $(abspath $(RESULTS))/fuzz.xml

# The kept records of every board and scenario, rewritten after an intended change of behaviour
# (make test compares each boot with them: `boardsim check --kept`).
records: build
	@$(BUILD)/bin/boardsim records --write

# The fault-injection sweep of both phases for every board and scenario of boards/, one
# `boardsim sweep` each, JOBS at a time (make test sweeps the default board's cold boot). Each
# writes its report and JUnit XML to $(BUILD)/sweep-reports/; ctest's own JUnit XML goes to
# $(RESULTS)/sweep.xml. SHARD=I/N sweeps the points p with p % N == I - 1 of every boot.
sweep: build
	@mkdir -p $(RESULTS)
	@cd $(BUILD) && BOARDSIM_SHARD=$(SHARD) ctest -V -j $(JOBS) -L sweep \
	  --output-junit $(abspath $(RESULTS))/sweep.xml

# The kept tables of what each fault takes away (boards/sweeps/NAME.md), rewritten from a sweep
# of every scenario, JOBS at a time: run it when a change in them is intended, and review the diff.
sweep-losses: build
	@ls boards/scenarios/*.json | xargs -n1 basename | sed 's/\.json$$//' | \
	  xargs -P $(JOBS) -I{} $(BUILD)/bin/boardsim sweep --scenario {} \
	    --losses boards/sweeps/{}.md --update-losses

# Every scenario of boards/scenarios, one line each; the report and JUnit XML in $(RESULTS)/.
# SHARD=I/N runs the k-th scenario in name order when k % N == I - 1.
scenarios: build
	@mkdir -p $(RESULTS)
	@BOARDSIM_SHARD=$(SHARD) $(BUILD)/bin/boardsim scenarios \
	  --report $(RESULTS)/scenarios.json --junit $(RESULTS)/scenarios.xml

# The libFuzzer harnesses (fuzz/): the same libraries built with clang and coverage
# instrumentation, in a build folder of their own.
fuzz-build: setup
	@CC=clang-14 CXX=clang++-14 cmake -S . -B $(FUZZ_BUILD) -G Ninja $(DEBUG_FLAGS) \
	  -DFUZZ=ON > $(FUZZ_BUILD).configure.log 2>&1 || { cat $(FUZZ_BUILD).configure.log; exit 1; }
	@cmake --build $(FUZZ_BUILD) -j $(JOBS)

# Every harness for FUZZ_SECONDS, FUZZ_JOBS of them side by side (each is one process on one
# core); findings land in $(FUZZ_BUILD)/fuzz-work.
fuzz: fuzz-build
	@cd $(FUZZ_BUILD) && FUZZ_SECONDS=$(FUZZ_SECONDS) ctest --output-on-failure -V -j $(FUZZ_JOBS) -L fuzz --timeout $$(( $(FUZZ_SECONDS) * 2 + 120 ))

# Corpora that `make fuzz` found on other machines (their build-fuzz/fuzz-work folders, or
# folders of one corpus folder per harness), merged with libFuzzer's merge into this machine's.
CORPORA ?=
fuzz-merge: fuzz-build
	@scripts/fuzz-merge.sh $(FUZZ_BUILD) $(CORPORA)

# The fuzzing services' build (.clusterfuzzlite/build.sh) run here as they run it, and every
# harness it built for a few seconds: a second build of every harness, so not part of make test.
fuzz-service: fuzz-build
	@mkdir -p $(RESULTS)
	@cd $(FUZZ_BUILD) && FUZZ_BUILD_JOBS=$(JOBS) ctest --output-on-failure -V -L services \
	  --output-junit $(abspath $(RESULTS))/fuzz-service.xml

# The figures of docs/performance.md: a tree of its own, optimised and sanitizer-free, so that
# neither the debug build nor the sanitizers are what is measured.
bench: setup
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE=OFF > $(BENCH_BUILD).configure.log 2>&1 || { cat $(BENCH_BUILD).configure.log; exit 1; }
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target boardsim image_sizes
	@$(BENCH_BUILD)/bin/boardsim bench --boots $(BENCH_BOOTS)
	@# The sample of docs/performance.md, as this build prints it (its figures are kept while the
	@# wording holds: scripts/doc-samples.py).
	@python3 scripts/doc-samples.py update --build $(BUILD) --bench-build $(BENCH_BUILD) docs/performance.md

# Line and branch coverage of firmware/, host/, lib/ and tools/ (docs/coverage.md): a tree of
# its own, unoptimised, with gcc's counting and without sanitizers; the report in
# $(COVERAGE_BUILD)/coverage/ (index.html, cobertura.xml, files.txt, firmware-missed.txt) and a
# summary printed.
coverage: setup
	@cmake -S . -B $(COVERAGE_BUILD) -G Ninja $(DEBUG_FLAGS) -DSANITIZE=OFF -DCOVERAGE=ON \
	  > $(COVERAGE_BUILD).configure.log 2>&1 || { cat $(COVERAGE_BUILD).configure.log; exit 1; }
	@cmake --build $(COVERAGE_BUILD) -j $(JOBS)
	@scripts/coverage.sh $(COVERAGE_BUILD) $(JOBS)

clean:
	rm -rf $(BUILD) $(BUILD).configure.log $(FUZZ_BUILD) $(FUZZ_BUILD).configure.log $(BENCH_BUILD) $(BENCH_BUILD).configure.log
	rm -rf $(COVERAGE_BUILD) $(COVERAGE_BUILD).configure.log
