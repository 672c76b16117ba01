# The two commands of the README: `make demo` and `make check`.
BUILD_DIR ?= build
JOBS ?= $(shell nproc)

.PHONY: all build deps check demo bench clean

all: build

build:
	cmake -S . -B $(BUILD_DIR) -DCMAKE_BUILD_TYPE=Release >/dev/null
	cmake --build $(BUILD_DIR) -j $(JOBS)

deps:
	scripts/install-deps

check: deps build
	cd $(BUILD_DIR) && ctest --output-on-failure -j 2

demo: deps build
	/usr/bin/python3 scripts/demo.py $(BUILD_DIR)/kelvane-mcp

clean:
	rm -rf $(BUILD_DIR)
