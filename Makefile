# The two commands of the README: `make demo` and `make check`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all build deps check check-sanitized demo bench fuzz clean install package check-package

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

# The unit tests run once more under AddressSanitizer and UBSan (deep nesting
# must stay far from the stack limit there too), the Debian package is built
# and checked, then ctest runs everything.
check: deps build check-sanitized check-package
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2

check-sanitized:
	cmake -S . -B $(BUILD_DIR)-asan -DCMAKE_BUILD_TYPE=Debug -DKELVANE_SANITIZE=address,undefined >/dev/null
	cmake --build $(BUILD_DIR)-asan -j $(JOBS) --target unit_tests
	UBSAN_OPTIONS=halt_on_error=1:print_stacktrace=1 $(BUILD_DIR)-asan/tests/unit_tests --gtest_brief=1

demo: deps build
	/usr/bin/python3 scripts/demo.py $(BUILD_DIR)/kelvane-mcp

# Benchmarks: the reply path against its floors, the JSON reply path (Google
# Benchmark) and tools/call round trips. BENCH_CPU pins the reply-path run.
BENCH_CPU ?= 0
bench: build
	cmake --build $(BUILD_DIR) --target reply_path_bench alloc_counter json_bench
	$(BUILD_DIR)/reply_path_bench $(BUILD_DIR)/kelvane-mcp $(BUILD_DIR)/liballoc_counter.so --cpu $(BENCH_CPU)
	$(BUILD_DIR)/json_bench
	/usr/bin/python3 bench/roundtrip.py $(BUILD_DIR)/kelvane-mcp

# Fuzzes the JSON unit with libFuzzer for FUZZ_SECONDS (clang and its runtime).
FUZZ_SECONDS ?= 60
fuzz:
	mkdir -p $(BUILD_DIR)
	clang++ -std=c++20 -g -O1 -fsanitize=fuzzer,address,undefined -Icmd/kelvane-mcp \
		fuzz/json_fuzz.cpp cmd/kelvane-mcp/json.cpp cmd/kelvane-mcp/rpc.cpp cmd/kelvane-mcp/text.cpp -o $(BUILD_DIR)/json_fuzz
	$(BUILD_DIR)/json_fuzz -max_total_time=$(FUZZ_SECONDS) -max_len=65536

clean:
	rm -rf $(BUILD_DIR) $(BUILD_DIR)-asan

# Installation and the Debian package. `make install` puts the program, its
# manual page and the README under PREFIX, below DESTDIR when that is set.
PREFIX ?= /usr/local

install: build
	DESTDIR="$(DESTDIR)" cmake --install $(BUILD_DIR) --prefix "$(PREFIX)"

package: build
	cd $(BUILD_DIR) && cpack -G DEB

check-package: package
	scripts/check-package $(BUILD_DIR)
