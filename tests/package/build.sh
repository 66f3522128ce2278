#!/usr/bin/env bash
# The packages of this build, as `cmake --build BUILD --target package` makes them, into
# a folder of the tests' own. Usage: build.sh BUILD_DIR OUT_DIR
set -euo pipefail
build=$1 out=$2
rm -rf "$out"
cd "$build"
cpack --config CPackConfig.cmake -B "$out" >"$build/package-build.log" 2>&1 || {
  cat "$build/package-build.log" >&2
  exit 1
}
ls -l "$out"/*.deb "$out"/*.rpm
