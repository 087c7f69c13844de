# Thin wrapper over CMake. `make test` is the test command CI runs (through .ci/run).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=

.PHONY: deps build test run clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS)

run:
	@echo "make run would start the sync client's desktop application; it does not exist yet." >&2
	@exit 1

clean:
	rm -rf $(BUILD)
