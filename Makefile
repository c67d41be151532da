# Two commands matter: `make run` starts the simulated device, `make test`
# builds everything and runs every test. The rest serve CI and benchmarks.
BUILD ?= build
JOBS ?= $(shell nproc)
BOARD ?= board
CMAKE_FLAGS ?=

.PHONY: all build run test test-asan test-tsan fuzz bench format clean

all: build

build:
	cmake -S . -B $(BUILD) -DOKTA_WERROR=ON $(CMAKE_FLAGS)
	cmake --build $(BUILD) -j$(JOBS)

run: build
	$(BUILD)/okta-sim --board $(BOARD)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

# Every test again under AddressSanitizer and UndefinedBehaviorSanitizer.
test-asan:
	cmake -S . -B build-asan -DOKTA_WERROR=ON -DOKTA_BENCH=OFF -DOKTA_SANITIZE=address,undefined
	cmake --build build-asan -j$(JOBS)
	cd build-asan && ctest --output-on-failure -j$(JOBS)

# The tests that run several threads (queue, link, whole process) under ThreadSanitizer.
test-tsan:
	cmake -S . -B build-tsan -DOKTA_WERROR=ON -DOKTA_BENCH=OFF -DOKTA_SANITIZE=thread
	cmake --build build-tsan -j$(JOBS)
	cd build-tsan && TSAN_OPTIONS=halt_on_error=1 ctest --output-on-failure -j$(JOBS) -L 'threads|system'

# Short libFuzzer runs of the parsers (needs clang).
fuzz:
	CXX=clang++ cmake -S . -B build-fuzz -DOKTA_FUZZ=ON -DOKTA_BENCH=OFF
	cmake --build build-fuzz -j$(JOBS) --target fuzz_targets
	cd build-fuzz && ctest --output-on-failure -L fuzz

bench: build
	@echo "benchmarks: see bench/README.md"

format:
	clang-format -i $$(git ls-files '*.cc' '*.h')

clean:
	rm -rf $(BUILD) build-asan build-tsan build-fuzz
