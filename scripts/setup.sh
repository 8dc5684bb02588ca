#!/usr/bin/env bash
# Sets up a build on a Debian machine: installs the Debian packages the build and tests need,
# fetches the pinned decoder sources, configures and builds. Only installing missing packages
# needs root (or sudo); with the packages in place, any user can run it.
#
#   bash scripts/setup.sh [BUILD_DIR] [CMAKE_ARGS...]     (default BUILD_DIR: build)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
[ $# -gt 0 ] && shift
case "$build" in /*) ;; *) build="$root/$build" ;; esac

as_root() {
    if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

install_packages() {
    local wanted missing=()
    mapfile -t wanted < <(grep -Ev '^\s*(#|$)' "$root/scripts/apt-packages.txt" | sort -u)
    for package in "${wanted[@]}"; do
        dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q 'install ok installed' ||
            missing+=("$package")
    done
    [ ${#missing[@]} -eq 0 ] && return 0
    echo "setup: installing ${missing[*]}"
    as_root apt-get update
    as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y --no-install-recommends "${missing[@]}"
}

install_packages
# The decoder sources: apt-get on a private state folder, no root needed.
sh "$root/third_party/fetch-sources.sh"

jobs=$(nproc 2>/dev/null || echo 4)
cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=RelWithDebInfo "$@"
cmake --build "$build" -j "$jobs"
