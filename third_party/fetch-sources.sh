#!/bin/sh
# Fetches the pinned Debian source packages of the two barcode libraries into
# third_party/_downloads/ (git-ignored) and checks their upstream tarballs.
# Needs no root: apt-get works on a private state folder (_downloads/apt/: its
# own source list, package lists and caches) and never touches /etc/apt or
# /var/lib/apt. Running it again reuses what is already there.
set -eu

ZBAR_VERSION=0.23.92-7+deb12u1
ZBAR_ORIG=zbar_0.23.92.orig.tar.gz
ZBAR_SHA256=dffc16695cb6e42fa318a4946fd42866c0f5ab735f7eaf450b108d1c3a19b4ba
ZXING_VERSION=2.3.0-4
ZXING_ORIG=zxing-cpp_2.3.0.orig.tar.xz
ZXING_SHA256=2fac5e5dd48337d24f41cd23bfaacf619280c245fa40c6c31d31d213ac0e4380

here=$(cd "$(dirname "$0")" && pwd)
downloads="$here/_downloads"
system_sources=/etc/apt/sources.list.d/debian.sources
state="$downloads/apt"
src_entry="$state/sources.list.d/lorvane-src.sources"

fail() {
    echo "fetch-sources: $*" >&2
    exit 1
}

# Prints the value of a deb822 field from the first stanza whose Suites list
# "bookworm" itself (not bookworm-updates or bookworm-security alone).
main_archive_field() {
    awk -v want="$1" '
        function flush() {
            if (has_bookworm && !done && value != "") { print value; done = 1 }
            has_bookworm = 0; value = ""
        }
        /^[[:space:]]*$/ { flush(); next }
        /^#/ { next }
        {
            key = $1; sub(/:$/, "", key)
            if (key == "Suites") for (i = 2; i <= NF; i++) if ($i == "bookworm") has_bookworm = 1
            if (key == want) { v = $0; sub(/^[^:]*:[[:space:]]*/, "", v); value = v }
        }
        END { flush() }
    ' "$system_sources"
}

sha256_matches() {
    [ -f "$1" ] && [ "$(sha256sum "$1" | cut -d' ' -f1)" = "$2" ]
}

have_package() { # name version
    [ -f "$downloads/${1}_$(echo "$2" | sed 's/^[0-9]*://').dsc" ]
}

write_src_entry() {
    [ -r "$system_sources" ] || fail "$system_sources not found: cannot derive the deb-src entry"
    uris=$(main_archive_field URIs)
    keyring=$(main_archive_field Signed-By)
    [ -n "$uris" ] || fail "no bookworm stanza with URIs in $system_sources"
    entry="# Source packages only, for building zbar and zxing-cpp (written by fetch-sources.sh).
Types: deb-src
URIs: $uris
Suites: bookworm trixie
Components: main"
    [ -n "$keyring" ] && entry="$entry
Signed-By: $keyring"
    if [ -f "$src_entry" ] && [ "$(cat "$src_entry")" = "$entry" ]; then
        return 1
    fi
    printf '%s\n' "$entry" > "$src_entry"
    return 0
}

# apt-get and apt-cache on the private state folder. The machine's apt.conf.d
# settings (a proxy, for example) still apply; its source lists do not.
private_apt() { # program arguments...
    program=$1
    shift
    "$program" \
        -o Dir::Etc::SourceList="$state/sources.list" \
        -o Dir::Etc::SourceParts="$state/sources.list.d" \
        -o Dir::State="$state/state" \
        -o Dir::State::Lists="$state/lists" \
        -o Dir::Cache="$state/cache" \
        -o APT::Sandbox::User="$(id -un)" \
        "$@"
}

apt_knows() { # name version
    private_apt apt-cache showsrc "$1" 2>/dev/null | grep -qx "Version: $2"
}

fetch() { # name version orig sha256
    if have_package "$1" "$2" && sha256_matches "$downloads/$3" "$4"; then
        echo "fetch-sources: $1 $2 already present"
        return
    fi
    (cd "$downloads" && private_apt apt-get source --download-only "$1=$2")
    sha256_matches "$downloads/$3" "$4" || fail "SHA-256 of $3 does not match the pinned value"
}

mkdir -p "$downloads"
if ! { have_package zbar "$ZBAR_VERSION" && sha256_matches "$downloads/$ZBAR_ORIG" "$ZBAR_SHA256" &&
       have_package zxing-cpp "$ZXING_VERSION" && sha256_matches "$downloads/$ZXING_ORIG" "$ZXING_SHA256"; }; then
    mkdir -p "$state/sources.list.d" "$state/state" "$state/lists/partial" "$state/cache/archives/partial"
    : > "$state/sources.list"
    if write_src_entry || ! apt_knows zbar "$ZBAR_VERSION" || ! apt_knows zxing-cpp "$ZXING_VERSION"; then
        private_apt apt-get update
    fi
    fetch zbar "$ZBAR_VERSION" "$ZBAR_ORIG" "$ZBAR_SHA256"
    fetch zxing-cpp "$ZXING_VERSION" "$ZXING_ORIG" "$ZXING_SHA256"
fi
echo "fetch-sources: sources ready in $downloads"
