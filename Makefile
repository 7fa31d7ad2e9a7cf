# make demo: install what is missing, build, run quarnctl against the bundled test cluster.
# make test: install what is missing, build, run every test.
BUILD ?= build
JOBS ?= $(shell nproc)
# Extra options for cmake, e.g. CMAKE_ARGS=-DWARNINGS_AS_ERRORS=ON or
# -DBUILD_TESTING=OFF; given, they are applied to an existing build folder too.
CMAKE_ARGS ?=
# Where `make install` puts bin/quarnctl, bin/kubectl-quarnctl and the completions.
PREFIX ?= /usr/local

.PHONY: all setup configure build test unit e2e demo bench format format-check clean install package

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

install: build
	cmake --install $(BUILD) --prefix $(PREFIX)

# A Debian package (build/quarnctl_<version>_<arch>.deb) with its dependencies declared.
package: build
	cd $(BUILD) && cpack -G DEB

unit: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L unit

e2e: build
	cd $(BUILD) && ctest --output-on-failure -j $(JOBS) -L e2e

demo: build
	@scripts/demo $(BUILD)

bench: build
	@scripts/bench $(BUILD)

format: setup
	@scripts/format

format-check: setup
	@scripts/format --check

clean:
	rm -rf $(BUILD)
