#!/usr/bin/env bash
# Installs a build into a temporary prefix and checks the result the way a user of the installed
# package meets it: with the prefix and the build tree moved away, a consumer program built with
# find_package and one built with pkg-config both load the installed models and run, and the
# installed host reads a shared label photo.
#
#   bash scripts/check-install.sh [BUILD_DIR]      (default BUILD_DIR: build, as scripts/test.sh)
#
# Each step prints its name first; a failure names the step that failed.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
build=${1:-build}
case "$build" in /*) ;; *) build="$root/$build" ;; esac
shared="$root/../shared/testdata/labels"
photo=IMG_8747.JPG

current_step=""
step() {
    current_step=$1
    echo "check-install: $current_step"
}

work=$(mktemp -d "${TMPDIR:-/tmp}/lorvane-check-install.XXXXXX")
prefix="$work/prefix"
moved="$build.moved-by-check-install"
cleanup() {
    local status=$?
    [ -d "$moved" ] && mv "$moved" "$build"
    rm -rf "$work"
    if [ $status -ne 0 ]; then
        echo "check-install: FAILED at step: $current_step" >&2
    fi
    exit $status
}
trap cleanup EXIT

fail() {
    echo "check-install: $*" >&2
    exit 1
}

step "build, install into a temporary prefix and move the prefix"
[ -f "$build/CMakeCache.txt" ] || fail "$build is not a configured build (run scripts/setup.sh first)"
[ ! -e "$moved" ] || fail "$moved is in the way (left by an interrupted check? move it back)"
cmake --build "$build" -j "$(nproc 2>/dev/null || echo 4)" >/dev/null
cmake --install "$build" --prefix "$work/installed" >/dev/null
# Everything below uses the moved prefix: nothing may depend on where it was installed.
mv "$work/installed" "$prefix"

step "installed files"
libdir=$(cd "$prefix" && dirname "$(find . -name 'libquorel_lorvane_barcode.so' | head -n 1)")
[ "$libdir" != "." ] || fail "no libquorel_lorvane_barcode.so in $prefix"
libdir="$prefix/${libdir#./}"
models="$prefix/share/lorvane_barcode/models"
for file in "$libdir/libquorel_lorvane_barcode.so.1" "$libdir/liblorvane_zbar.so.0" \
    "$prefix/include/lorvane_barcode_recognition.h" "$prefix/include/lorvane_model_set.h" \
    "$prefix/include/lorvane_version.h" "$prefix/bin/lorvane_read" \
    "$libdir/cmake/lorvane_barcode/lorvane_barcodeConfig.cmake" \
    "$libdir/cmake/lorvane_barcode/lorvane_barcodeConfigVersion.cmake" \
    "$libdir/pkgconfig/lorvane_barcode.pc" \
    "$prefix/share/doc/lorvane_barcode/LICENSE" \
    "$prefix/share/doc/lorvane_barcode/THIRD_PARTY_NOTICES.md" \
    "$prefix/share/doc/lorvane_barcode/lorvane_zbar-COPYING" \
    "$prefix/share/doc/lorvane_barcode/lorvane_zbar-LICENSE.md" \
    "$prefix/share/doc/lorvane_barcode/zxing-cpp-LICENSE"; do
    [ -f "$file" ] || fail "missing ${file#"$prefix"/}"
done
for stem in detector segmentation classifier; do
    for ext in onnx json; do
        [ -f "$models/$stem.$ext" ] || fail "missing models/$stem.$ext"
    done
done

step "search paths relative to the installed files"
runpath() { readelf -d "$1" | sed -n 's/.*(RUNPATH).*\[\(.*\)\]/\1/p; s/.*(RPATH).*\[\(.*\)\]/\1/p'; }
# shellcheck disable=SC2016 # $ORIGIN is the dynamic linker's, not the shell's
[ "$(runpath "$libdir/libquorel_lorvane_barcode.so.1")" = '$ORIGIN' ] ||
    fail "libquorel_lorvane_barcode.so.1 has search path '$(runpath "$libdir/libquorel_lorvane_barcode.so.1")'"
# shellcheck disable=SC2016
case "$(runpath "$prefix/bin/lorvane_read")" in
'$ORIGIN/'*) ;;
*) fail "lorvane_read has search path '$(runpath "$prefix/bin/lorvane_read")'" ;;
esac
[ -z "$(runpath "$libdir/liblorvane_zbar.so.0")" ] || fail "liblorvane_zbar.so.0 has a search path"
if grep -rlF -e "$root" -e "$work/installed" "$libdir/cmake" "$libdir/pkgconfig" "$prefix/include"; then
    fail "package files above name the source or build tree or the install prefix"
fi

step "only the engine class leaves the library"
# The static layers are inside the library: none of their names may be exported or needed.
internal='vesk::|orvanta::|ZXing::|zbar::|\bSSD\b|DBCLS|run_status|pipeline_v2|run_pipeline|crop_quads|argsort|decode_zxing|decode_zbar|check_barcode_text|init_vesk_model'
if nm -D -C "$libdir/libquorel_lorvane_barcode.so.1" | grep -E "$internal"; then
    fail "the library's dynamic symbols above belong to its internal layers"
fi
if grep -E 'lorvane_(code|engine|models|decoding|model_interface)|vesk|ZXing' \
    "$libdir"/cmake/lorvane_barcode/lorvane_barcodeTargets*.cmake; then
    fail "the exported target above asks for internal layers"
fi

step "added with add_subdirectory: the library and the host, no tests, benchmarks or tools"
cmake -S "$root/tests/install/subproject" -B "$work/subproject" -DLORVANE_SOURCE_DIR="$root" >/dev/null
targets=$(cmake --build "$work/subproject" --target help)
for wanted in quorel_lorvane_barcode lorvane_read lorvane_consumer; do
    grep -qx "\.\.\. $wanted" <<<"$targets" || fail "the subproject build has no target $wanted"
done
unwanted='end_to_end_tests|models_tests|pipeline_bench|lorvane_test_models'
[ -d "$root/tools/lorvane_evaluate" ] && unwanted="$unwanted|lorvane_evaluate"
if grep -E "^\.\.\. ($unwanted)\$" <<<"$targets"; then
    fail "the subproject build has the targets above"
fi

step "move the build tree away"
mv "$build" "$moved"

step "consumer built with find_package"
cmake -S "$root/tests/install" -B "$work/cmake-consumer" -DCMAKE_PREFIX_PATH="$prefix" >/dev/null
cmake --build "$work/cmake-consumer" >/dev/null
"$work/cmake-consumer/lorvane_consumer"

step "consumer built with pkg-config"
export PKG_CONFIG_PATH="$libdir/pkgconfig"
pc_version=$(pkg-config --modversion lorvane_barcode)
pc_models=$(pkg-config --variable=modelsdir lorvane_barcode)
pc_libdir=$(pkg-config --variable=libdir lorvane_barcode)
# shellcheck disable=SC2046 # pkg-config prints several words on purpose
c++ -std=c++17 -Wall -Wextra -o "$work/pkg-config-consumer" "$root/tests/install/consumer.cpp" \
    -DLORVANE_PACKAGE_VERSION="\"$pc_version\"" -DLORVANE_PACKAGE_MODELS_DIR="\"$pc_models\"" \
    $(pkg-config --cflags lorvane_barcode) $(pkg-config --libs lorvane_barcode) -Wl,-rpath,"$pc_libdir"
"$work/pkg-config-consumer"

if [ ! -f "$shared/$photo" ]; then
    echo "check-install: skipped the installed host's photo read: $shared/$photo is absent"
    exit 0
fi
expected=$(awk -F'\t' -v f="$photo" '$1 == f && $3 == "tracking" { print $4 }' "$shared/expected.tsv")
[ -n "$expected" ] || fail "no tracking text for $photo in $shared/expected.tsv"

host_reads() { # label, host arguments...
    local label=$1 out err
    shift
    out="$work/host.out"
    err="$work/host.err"
    if ! "$prefix/bin/lorvane_read" "$@" "$shared/$photo" >"$out" 2>"$err"; then
        cat "$out" "$err" >&2
        fail "the installed host $label did not read $photo"
    fi
    grep -qF "\"text\":\"$expected\"" "$out" || {
        cat "$out" "$err" >&2
        fail "the installed host $label did not return $expected"
    }
}

step "installed host reads $photo with --models <prefix>/share/lorvane_barcode/models"
host_reads "with --models" --models "$models"

step "installed host reads $photo with the models it finds beside itself (no --models)"
host_reads "without --models"
# The host names the folder it uses: it must be the installed one.
grep -qF "share/lorvane_barcode/models" "$work/host.err" || {
    cat "$work/host.err" >&2
    fail "the installed host did not say it uses the installed models"
}

echo "check-install: all steps passed"
