# The two commands a new machine needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
WERROR ?= $(if $(CI),ON,OFF)

.PHONY: all deps configure build program run package test test-asan format-check format tidy clean bench

all: build

deps:
	@./scripts/install-deps

configure: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZEPHYN_WERROR=$(WERROR)

# Everything of the tree: both programs, the unit tests, the bench's programs.
build: configure
	cmake --build build -j $(JOBS)

# The program alone.
program: configure
	cmake --build build -j $(JOBS) --target zephyn-chat-shell

run: program
	./build/zephyn-chat-shell

# The release packages, from the production tree only: build/zephyn-chat_<version>_amd64.deb
# and build/zephyn-chat-<version>.x86_64.rpm (README, "Building a release").
package: configure
	cmake --build build -j $(JOBS) --target packages

# The one tree's whole suite (the unit tests, the layer and constants checks, the packages'
# checks on the production program, the end-to-end files on the test program), the unit
# tests again under the sanitizers, then the format of the changed lines.
test: build
	cd build && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory format-check

# The unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/),
# and nothing else of that tree.
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZEPHYN_WERROR=$(WERROR) \
	  -DZEPHYN_SANITIZE=address,undefined -DZEPHYN_E2E=OFF
	cmake --build build-asan -j $(JOBS) --target unit-tests
	cd build-asan && ctest -L unit --output-on-failure -j $(JOBS)

# .clang-format on the C++ lines changed since the merge base with main (or the previous
# commit); `format` applies it to those lines.
format-check:
	./scripts/check-format
format:
	./scripts/check-format --fix

# The .clang-tidy checks over the production tree's sources.
tidy: configure
	run-clang-tidy -quiet -p build -j $(JOBS) '^$(CURDIR)/(platform|src|manifest)/'

# The client against a bare web view in one run (not a test; bench/README.md).
BENCH_RUNS ?= 5
bench: build
	/usr/bin/python3 bench/compare.py build --runs $(BENCH_RUNS)

clean:
	rm -rf build build-asan
