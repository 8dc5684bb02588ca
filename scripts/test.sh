#!/usr/bin/env bash
# Builds the project (see setup.sh) and runs every test with CTest.
#
#   bash scripts/test.sh [BUILD_DIR] [CMAKE_ARGS...]      (default BUILD_DIR: build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac

bash "$root/scripts/setup.sh" "$@"
ctest --test-dir "$build" --output-on-failure -j "$(nproc 2>/dev/null || echo 4)"
