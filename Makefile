# make demo: install what is missing, build quarnctl and the test cluster, run one against the other.
# make test: install what is missing, build, run every test.
BUILD ?= build
JOBS ?= $(shell nproc)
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
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS)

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
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

e2e: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L e2e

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
# The watch cache, informer and spinner threads, and watch end to end.
TSAN_TESTS ?= kube_e2e_test informer_test spinner_test watch_e2e_test
NICE ?= nice -n 5

sanitize: sanitize-address sanitize-thread

sanitize-address: setup
	cmake -S . -B $(ASAN_BUILD) -G Ninja -DSANITIZE=address,undefined $(CMAKE_ARGS)
	$(NICE) cmake --build $(ASAN_BUILD) -j $(JOBS)
	cd $(ASAN_BUILD) && ctest --output-on-failure -j $(JOBS)

sanitize-thread: setup
	cmake -S . -B $(TSAN_BUILD) -G Ninja -DSANITIZE=thread $(CMAKE_ARGS)
	$(NICE) cmake --build $(TSAN_BUILD) -j $(JOBS) --target quarnctl $(TSAN_TESTS)
	cd $(TSAN_BUILD) && ctest --output-on-failure -j $(JOBS) \
	  -R "^($(shell echo $(TSAN_TESTS) | tr ' ' '|'))$$"

# make fuzz SECONDS=N: every libFuzzer target of fuzz/ for N seconds each
# (FUZZ_PARALLEL at a time), built with clang in build-fuzz; SECONDS=0 (or
# make fuzz-replay) replays the seed corpora only.
FUZZ_BUILD ?= build-fuzz
FUZZ_CXX ?= clang++-16
FUZZ_CC ?= clang-16
FUZZ_PARALLEL ?= 1
SECONDS ?=

fuzz-build: setup
	@scripts/setup fuzz
	CC=$(FUZZ_CC) CXX=$(FUZZ_CXX) cmake -S . -B $(FUZZ_BUILD) -G Ninja -DFUZZ=ON -DBUILD_TESTING=OFF $(CMAKE_ARGS)
	$(NICE) cmake --build $(FUZZ_BUILD) -j $(JOBS) --target fuzz_all

fuzz: fuzz-build
	fuzz/run $(FUZZ_BUILD) $(or $(SECONDS),60) $(FUZZ_PARALLEL)

fuzz-replay: fuzz-build
	fuzz/run $(FUZZ_BUILD) 0

# make soak SECONDS=N: the chaos soak (tests/soak) for N seconds (default 60).
soak: configure
	$(NICE) cmake --build $(BUILD) -j $(JOBS) --target quarnctl quarnctl_soak
	$(BUILD)/tests/soak/quarnctl_soak --seconds $(or $(SECONDS),60)

clean:
	rm -rf $(BUILD)
