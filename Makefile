# Thin wrapper over CMake. `make test` is the test command CI runs (through .ci/run).
BUILD ?= build
JOBS ?= $(shell nproc)
CMAKE_ARGS ?=
CTEST_ARGS ?=

.PHONY: deps build test run clean

deps:
	bash scripts/install-deps

build: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS)

test: build
	cd $(BUILD) && ctest --output-on-failure -j$(JOBS) $(CTEST_ARGS)

# The desktop application beside a local drive service on 127.0.0.1:$(RUN_PORT) whose files are
# kept in $(RUN_DRIVE_DIR); Ctrl-C ends both. Builds only what it starts (the darsk_run target):
# the tests and benchmarks are `make test`'s.
RUN_PORT ?= 8787
RUN_DRIVE_DIR ?= $(BUILD)/local-drive
run: deps
	cmake -S . -B $(BUILD) $(CMAKE_ARGS)
	cmake --build $(BUILD) -j$(JOBS) --target darsk_run
	@bash scripts/run-app "$(BUILD)" "$(RUN_PORT)" "$(RUN_DRIVE_DIR)"

clean:
	rm -rf $(BUILD)
