# The two commands of the README. Everything else is CMake.
SHELL := /bin/bash
JOBS ?= $(shell nproc)
ASAN_DIR := build/asan
TSAN_DIR := build/tsan
FUZZ_DIR := build/fuzz
DEV_DIR := build/dev
CMAKE_COMMON := -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo
GCC := -DCMAKE_CXX_COMPILER=g++ -DCMAKE_C_COMPILER=gcc
CLANG := -DCMAKE_CXX_COMPILER=clang++-16 -DCMAKE_C_COMPILER=clang-16

.PHONY: test run setup build fuzz clean

setup:
	@scripts/setup

# The AddressSanitizer and UBSan tree (clang) with every test and, beside them,
# the libFuzzer targets for a fixed number of runs; then the ThreadSanitizer tree
# for tests labelled tsan; then the plain g++ -O2 tree of `make build` and
# `make run`, compiled but not run, so every module also compiles with g++ and a
# warning only g++ at -O2 reports breaks the run here too.
test: setup
	cmake -S . -B $(ASAN_DIR) $(CMAKE_COMMON) $(CLANG) -DNORVALE_SANITIZE=address,undefined
	cmake --build $(ASAN_DIR) -j $(JOBS)
	cd $(ASAN_DIR) && ctest --output-on-failure -j $(JOBS)
	cmake -S . -B $(TSAN_DIR) $(CMAKE_COMMON) $(CLANG) -DNORVALE_SANITIZE=thread -DNORVALE_TSAN_ONLY=ON
	cmake --build $(TSAN_DIR) -j $(JOBS) --target tsan_tests
	cd $(TSAN_DIR) && ctest --output-on-failure -j $(JOBS) -L tsan
	cmake -S . -B $(DEV_DIR) $(CMAKE_COMMON) $(GCC)
	cmake --build $(DEV_DIR) -j $(JOBS)

# The fuzzers alone, in a clang tree of their own at -O1 (for longer fuzzing).
fuzz: setup
	cmake -S . -B $(FUZZ_DIR) $(CMAKE_COMMON) $(CLANG) -DNORVALE_FUZZ=ON
	cmake --build $(FUZZ_DIR) -j $(JOBS) --target fuzzers
	cd $(FUZZ_DIR) && ctest --output-on-failure -j $(JOBS) -L fuzz

build: setup
	cmake -S . -B $(DEV_DIR) $(CMAKE_COMMON) $(GCC)
	cmake --build $(DEV_DIR) -j $(JOBS)

# Builds the service and its service manager, installs them into the git-ignored
# platform root "run/" in the checkout, starts the service and waits for Ctrl+C.
run: setup
	cmake -S . -B $(DEV_DIR) $(CMAKE_COMMON) $(GCC)
	cmake --build $(DEV_DIR) -j $(JOBS) --target norvale-service norvale-scm norvale-network norvale
	scripts/run $(DEV_DIR)

clean:
	rm -rf build
