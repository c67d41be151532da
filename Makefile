# Two commands matter: `make run` starts the simulated device, `make test`
# builds everything and runs every test. The rest serve CI and benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
# Most tests wait (on a pty, a reply, the 20 ms pace) far more than they
# compute, so ctest runs more of them at once than there are cores.
TEST_JOBS ?= $(shell echo $$(( $(JOBS) * 3 )))
BOARD ?= board
CMAKE_FLAGS ?=

.PHONY: all deps-run deps-test build run test build-asan test-asan build-tsan test-tsan build-fuzz fuzz fuzz-long arm test-arm bench format clean

all: build

# What the build needs from Debian, installed quietly when it is missing.
deps-run:
	@tools/deps.sh run
deps-test:
	@tools/deps.sh test

build: deps-test
	cmake -S . -B $(BUILD) -DOKTA_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

# The simulated device with its panel on a free port: builds okta-sim and
# okta-host alone, quietly (the log is shown only when the build fails), and
# runs until Ctrl-C. okta-sim prints where the host line (on a pty and over
# TCP), the paper roll and the panel are. On a terminal, `set -m` makes okta-sim the foreground job, so
# that Ctrl-C reaches it alone: it removes host.tty and ends with status 0,
# and make ends quietly instead of reporting an interrupt.
run: deps-run
	@mkdir -p $(BUILD) && \
	{ cmake -S . -B $(BUILD) -DOKTA_WERROR=ON $(CMAKE_FLAGS) && \
	  cmake --build $(BUILD) -j$(JOBS) --target okta-sim okta-host; } > $(BUILD)/run-build.log 2>&1 || \
	{ cat $(BUILD)/run-build.log; echo "make run: the build failed (log: $(BUILD)/run-build.log)"; exit 1; }
	@if [ -t 0 ]; then set -m; fi; $(BUILD)/okta-sim --board $(BOARD) --http 127.0.0.1:0 --tcp 127.0.0.1:0

test: build
	cd $(BUILD) && ctest --no-tests=error --output-on-failure -j$(TEST_JOBS)

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
build-asan:
	cmake -S . -B build-asan -DOKTA_WERROR=ON -DOKTA_BENCH=OFF -DOKTA_SANITIZE=address,undefined
	cmake --build build-asan -j$(JOBS)

test-asan: build-asan
	cd build-asan && ctest --no-tests=error --output-on-failure -j$(TEST_JOBS)

# The tests that run several threads (queue, link, whole process) under
# ThreadSanitizer: only their programs are built.
build-tsan:
	cmake -S . -B build-tsan -DOKTA_WERROR=ON -DOKTA_BENCH=OFF -DOKTA_SANITIZE=thread
	cmake --build build-tsan -j$(JOBS) --target threaded_tests

test-tsan: build-tsan
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --no-tests=error --output-on-failure -j$(TEST_JOBS) -L 'threads|system'

# Short libFuzzer runs of what faces the host and the card (needs clang).
build-fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DOKTA_FUZZ=ON -DOKTA_BENCH=OFF
	cmake --build build-fuzz -j$(JOBS) --target fuzz_targets

fuzz: build-fuzz
	cd build-fuzz && ctest --no-tests=error --output-on-failure -j$(JOBS) -L fuzz

# Long runs that keep and grow each target's corpus (fuzz/long_run.sh --help):
# make fuzz-long FUZZ_LONG_ARGS='--runs 10000000'
FUZZ_LONG_ARGS ?= --minutes 10
fuzz-long: build-fuzz
	fuzz/long_run.sh $(FUZZ_LONG_ARGS)

# The board's build: 32-bit ARM (armhf) with Debian's cross compiler in its
# own folder, and its whole suite under qemu-arm, which ctest and the system
# tests put in front of every program of the board (needs
# g++-arm-linux-gnueabihf, qemu-user and libgtest-dev:armhf).
ARM_BUILD ?= build-arm

arm:
	cmake -S . -B $(ARM_BUILD) -DCMAKE_TOOLCHAIN_FILE=$(CURDIR)/cmake/armhf-toolchain.cmake \
	  -DOKTA_WERROR=ON -DOKTA_BENCH=OFF -DOKTA_DEBUG_INFO=OFF $(CMAKE_FLAGS)
	cmake --build $(ARM_BUILD) -j$(JOBS)

test-arm: arm
	cd $(ARM_BUILD) && ctest --no-tests=error --output-on-failure -j$(TEST_JOBS)

# The benchmark programs (never built by the tests); bench/README.md says how
# to run them.
bench: build
	cmake --build $(BUILD) -j$(JOBS) --target benchmarks
	@echo "benchmarks built in $(BUILD)/bench: see bench/README.md"

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz $(ARM_BUILD)
