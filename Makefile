# make demo: install what is missing, build quarnctl and the test cluster, run one against the other.
# make test: install what is missing, build, run every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Tests run two per core: most of an end-to-end test's time is spent waiting
# on the test cluster and the clock, not computing.
TEST_JOBS ?= $(shell echo $$(( $$(nproc) * 2 )))
# Extra options for cmake, e.g. CMAKE_ARGS=-DWARNINGS_AS_ERRORS=ON or
# -DBUILD_TESTING=OFF; given, they are applied to an existing build folder too.
CMAKE_ARGS ?=
# Where `make install` puts bin/quarnctl, bin/kubectl-quarnctl and the completions.
PREFIX ?= /usr/local

.PHONY: all setup configure build test unit e2e demo bench format format-check clean shipped install package dist \
	sanitize sanitize-address sanitize-thread fuzz fuzz-build fuzz-replay soak

all: build

setup:
	@scripts/setup

configure: setup
	@if [ ! -f $(BUILD)/build.ninja ] || [ -n "$(CMAKE_ARGS)" ]; then \
	  cmake -S . -B $(BUILD) -G Ninja $(CMAKE_ARGS); \
	fi

build: configure
	cmake --build $(BUILD) -j $(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

# What install, package and dist ship: the portable binary (glibc, libcurl and
# zlib are its only shared libraries), the completions and the man pages.
shipped: configure
	cmake --build $(BUILD) -j $(JOBS) --target quarnctl-portable completions manpages

install: shipped
	cmake --install $(BUILD) --prefix $(PREFIX)

# Debian packages: build/quarnctl_<version>_<arch>.deb and its debug symbols,
# build/quarnctl-dbgsym_<version>_<arch>.deb.
package: shipped
	scripts/package-deb $(BUILD)

# The download for any x86-64 Linux: build/quarnctl-<version>-linux-amd64.tar.gz
# (and its .debug beside it).
dist: shipped
	scripts/dist $(BUILD)

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L unit

e2e: build
	cd $(BUILD) && ctest --output-on-failure -j $(TEST_JOBS) -L e2e

# Builds what the demo runs, nothing else: make test builds the tests and benchmarks.
demo: configure
	@echo "demo: building quarnctl and the test cluster"
	cmake --build $(BUILD) -j $(JOBS) --target quarnctl quarn-testcluster
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

format: setup
	@scripts/format

format-check: setup
	@scripts/format --check

# make sanitize: every test under AddressSanitizer + UndefinedBehaviorSanitizer
# (build-asan), then the tests where threads meet under ThreadSanitizer
# (build-tsan). Any report fails the test that made it.
ASAN_BUILD ?= build-asan
TSAN_BUILD ?= build-tsan
# The watch cache, informer and spinner threads, watch end to end, and the
# dependency graph's readers beside its writer (graph_threads_test: one case
# of graph_test).
TSAN_TESTS ?= kube_e2e_test informer_test spinner_test watch_e2e_test graph_threads_test
NICE ?= nice -n 5

# build-asan is a clang build that serves the fuzzers as well (cmake/Fuzzing.cmake):
# make sanitize-address and make fuzz compile the libraries once between them.
FUZZ_CXX ?= clang++-16
ASAN_CONFIGURE = cmake -S . -B $(ASAN_BUILD) -G Ninja -DCMAKE_CXX_COMPILER=$(FUZZ_CXX) \
	-DSANITIZE=address,undefined -DFUZZ=ON $(CMAKE_ARGS)

sanitize: sanitize-address sanitize-thread

sanitize-address: setup
	@scripts/setup fuzz
	$(ASAN_CONFIGURE)
	$(NICE) cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS)

sanitize-thread: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DSANITIZE=thread $(CMAKE_ARGS)
	$(NICE) cmake --build $(TSAN_BUILD) -j $(JOBS) --target quarnctl $(patsubst graph_threads_test,graph_test,$(TSAN_TESTS))
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(TEST_JOBS) \
	  -R "^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))(_shard[0-9]+)?$$"

# make fuzz SECONDS=N: every libFuzzer target of fuzz/ for N seconds each
# (FUZZ_PARALLEL at a time), built with clang in build-asan; SECONDS=0 (or
# make fuzz-replay) replays the seed corpora only.
FUZZ_PARALLEL ?= 1
SECONDS ?=

fuzz-build: setup
	@scripts/setup fuzz
	$(ASAN_CONFIGURE)
	$(NICE) cmake --build $(ASAN_BUILD) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	fuzz/run $(ASAN_BUILD) $(or $(SECONDS),60) $(FUZZ_PARALLEL)

fuzz-replay: fuzz-build
	fuzz/run $(ASAN_BUILD) 0

# make soak SECONDS=N: the chaos soak (tests/soak) for N seconds (default 60).
soak: configure
	$(NICE) cmake --build $(BUILD) -j $(JOBS) --target quarnctl quarnctl_soak
	$(BUILD)/tests/soak/quarnctl_soak --seconds $(or $(SECONDS),60)

clean:
	rm -rf $(BUILD)
