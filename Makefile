# make run   build, then boot the default board with the simulator and print its report
# make test  build everything, then run every test of both host worlds
# make bench build the simulator optimised and without sanitizers (build-bench/), then time boots
BUILD ?= build
BENCH_BUILD ?= build-bench
BENCH_BOOTS ?= 200
JOBS ?= $(shell nproc)

.PHONY: all setup configure build run test bench clean

all: build

setup:
	@scripts/setup.sh

# The host worlds build unoptimised with sanitizers: a third of the compile time of an optimised
# build, and the simulated boot still takes milliseconds. The firmware images are always built
# with their own optimisation, whatever the host build type.
configure: setup
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Debug > $(BUILD).configure.log 2>&1 || { cat $(BUILD).configure.log; exit 1; }

build: configure
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@if [ -x $(BUILD)/bin/boardsim ]; then \
	  $(BUILD)/bin/boardsim boot; \
	else \
	  echo "build complete; the simulator (build/bin/boardsim) is not there yet"; \
	fi

test: build
	@cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

# The figures of docs/performance.md: a tree of its own, optimised and sanitizer-free, so that
# neither the debug build nor the sanitizers are what is measured.
bench: setup
	@cmake -S . -B $(BENCH_BUILD) -G Ninja -DCMAKE_BUILD_TYPE=Release -DSANITIZE=OFF > $(BENCH_BUILD).configure.log 2>&1 || { cat $(BENCH_BUILD).configure.log; exit 1; }
	@cmake --build $(BENCH_BUILD) -j $(JOBS) --target boardsim image_sizes
	@$(BENCH_BUILD)/bin/boardsim bench --boots $(BENCH_BOOTS)

clean:
	rm -rf $(BUILD) $(BUILD).configure.log $(BENCH_BUILD) $(BENCH_BUILD).configure.log
