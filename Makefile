# One entry point for people and CI. `make run` builds everything and opens the
# window on the current folder; `make test` builds everything and runs every test.
BUILD ?= build
JOBS ?= $(shell nproc)
ARGS ?=
# Lets worktrees of this repository share compiled objects.
export CCACHE_BASEDIR ?= $(CURDIR)

# `make package`: the .deb and .rpm from a release build of their own (optimised, no
# tests), stripped as they are packaged. UPDATE_KEY=<minisign secret key> also signs
# them, writes the update manifest and makes the build a release one.
PACKAGE_BUILD ?= build-package
UPDATE_KEY ?=
PACKAGE_FLAGS = -DCMAKE_BUILD_TYPE=Release -DNORVANE_TESTS=OFF \
  -DNORVANE_UPDATE_SECRET_KEY=$(if $(UPDATE_KEY),$(abspath $(UPDATE_KEY))) \
  -DNORVANE_RELEASE=$(if $(UPDATE_KEY),ON,OFF)

.PHONY: all setup ui build run test test-cpp test-ui test-page test-window bench package clean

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

package: ui
	@cmake -S . -B $(PACKAGE_BUILD) -G Ninja $(PACKAGE_FLAGS) >/dev/null
	@cmake --build $(PACKAGE_BUILD) -j $(JOBS) --target package
	@ls -l $(PACKAGE_BUILD)/packages

clean:
	rm -rf $(BUILD) $(PACKAGE_BUILD) ui/dist
