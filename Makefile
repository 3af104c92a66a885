# The two commands a new machine needs: `make run` and `make test`.
JOBS ?= $(shell nproc)
BUILD_TYPE ?= RelWithDebInfo
WERROR ?= $(if $(CI),ON,OFF)
TEST_PORT ?= 30443

.PHONY: all deps configure build program run package test test-build test-asan format-check format tidy clean bench

all: build

deps:
	@./scripts/install-deps

configure: deps
	cmake -S . -B build -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZEPHYN_WERROR=$(WERROR)

# Everything of the production tree, its unit tests included.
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

# The test tree: the same sources with the chat origin pointed at a local stand-in whose
# certificate is made here, and the updater key pointed at the test key under tests/.
test-build: deps
	./scripts/make-test-cert build-test/test-cert 127.0.0.1
	cmake -S . -B build-test -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZEPHYN_WERROR=$(WERROR) \
	  -DZEPHYN_E2E=ON -DZEPHYN_CHAT_HOST=127.0.0.1:$(TEST_PORT) \
	  -DZEPHYN_TEST_CA_CERT=$(CURDIR)/build-test/test-cert/cert.pem \
	  -DZEPHYN_UPDATER_PUBKEY=$$(base64 -w0 tests/keys/updater-test.pub)
	cmake --build build-test -j $(JOBS)

# Both trees' tests, the unit tests again under the sanitizers, then the format of the
# changed lines.
test: build test-build
	cd build && ctest --output-on-failure -j $(JOBS)
	cd build-test && ctest --output-on-failure -j $(JOBS)
	$(MAKE) --no-print-directory test-asan
	$(MAKE) --no-print-directory format-check

# The unit tests built with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/).
test-asan: deps
	cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=$(BUILD_TYPE) -DZEPHYN_WERROR=$(WERROR) \
	  -DZEPHYN_SANITIZE=address,undefined
	cmake --build build-asan -j $(JOBS)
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
bench: test-build
	/usr/bin/python3 bench/compare.py build-test --runs $(BENCH_RUNS)

clean:
	rm -rf build build-test build-asan
