#!/usr/bin/env bash
# Builds the model-loading fuzzer (clang, libFuzzer, ASan, UBSan) into build-fuzz/ and runs it
# from the project's networks: the shipped set, the hand-built test set and the crafted pairs
# that once crashed OpenCV, plus fuzz/corpus/ (the smallest networks of a merged corpus from a
# 10-minute run, each reaching code the other seeds do not). Exits non-zero when the fuzzer
# finds a crash.
#
#   bash fuzz/run.sh [SECONDS] [LIBFUZZER_ARGS...]     (default: 60 seconds, CI's regression run)
#
# Found inputs are written to build-fuzz/findings/ (crash-*, leak-*, timeout-*).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build="$root/build-fuzz"
jobs=$(( $(nproc 2>/dev/null || echo 4) < 6 ? $(nproc 2>/dev/null || echo 4) : 6 ))

cmake -S "$root/fuzz" -B "$build" -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j "$jobs"

# Seeds: copies, so that the fuzzer's own corpus folder never writes into the sources.
seeds="$build/seeds"
work="$build/corpus"
rm -rf "$seeds"
mkdir -p "$seeds/test_models" "$work" "$build/findings"
/usr/bin/python3 "$root/tools/make_test_models.py" "$seeds/test_models" >/dev/null
for file in "$root"/models/*.onnx "$seeds"/test_models/*.onnx \
    "$root"/tests/vesk/fixtures/crafted/*/segmentation.onnx "$root"/fuzz/corpus/*; do
    [ -f "$file" ] || continue
    cp "$file" "$seeds/$(sha1sum "$file" | cut -c1-16)"
done
rm -rf "$seeds/test_models"

# OpenCV keeps caches for the whole process, which leak detection would report on every input.
cd "$build/findings"
exec "$build/model_loading_fuzzer" "$work" "$seeds" -max_total_time="$seconds" \
    -max_len=4000000 -rss_limit_mb=4096 -timeout=30 -detect_leaks=0 -print_final_stats=1 "$@"
