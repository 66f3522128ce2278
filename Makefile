# One entry point for people and CI. `make run` builds everything and opens the
# window on the current folder; `make test` builds everything and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
# Lets worktrees of this repository share compiled objects.
export CCACHE_BASEDIR ?= $(CURDIR)

.PHONY: all setup ui build run test test-cpp test-ui test-page test-window bench clean

all: build

setup:
	@bash scripts/bootstrap

ui: setup
	@bash scripts/build-ui

$(BUILD)/build.ninja:
	@cmake -S . -B $(BUILD) -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null

build: ui $(BUILD)/build.ninja
	@cmake --build $(BUILD) -j $(JOBS)

run: build
	@./$(BUILD)/norvane $(ARGS)

test: build
	@bash scripts/run-tests $(BUILD)

bench: build
	@bash bench/run $(BUILD)

clean:
	rm -rf $(BUILD) ui/dist
