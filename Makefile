# The two commands of the README. Everything else is CMake.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
DEV_DIR := build/dev
CMAKE_COMMON := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo

.PHONY: test run setup build asan tsan fuzz clean

setup:
	@scripts/setup

# Sanitizer build and every test through CTest; then the ThreadSanitizer tree for
# tests labelled tsan; then the libFuzzer targets (clang) for a fixed number of runs;
# then the plain -O2 tree of `make build` and `make run`, compiled but not run, so a
# warning only g++ at -O2 reports breaks the run here too.
test: setup
	cmake -S . -B $(ASAN_DIR) $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc -DNORVALE_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS) -LE fuzz
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DNORVALE_SANITIZE=thread -DNORVALE_TSAN_ONLY=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target tsan_tests
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L tsan
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16 -DNORVALE_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz
	cmake -S . -B $(DEV_DIR) $(CMAKE_COMMON)
	cmake --build $(DEV_DIR) -j $(JOBS)

build: setup
	cmake -S . -B $(DEV_DIR) $(CMAKE_COMMON)
	cmake --build $(DEV_DIR) -j $(JOBS)

# Builds the service and its service manager, installs them into the git-ignored
# platform root "run/" in the checkout, starts the service and waits for Ctrl+C.
run: setup
	cmake -S . -B $(DEV_DIR) $(CMAKE_COMMON)
	cmake --build $(DEV_DIR) -j $(JOBS) --target norvale-service norvale-scm norvale-network norvale
	scripts/run $(DEV_DIR)

clean:
	rm -rf build
