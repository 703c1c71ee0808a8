#!/bin/sh
# Builds the URL-redaction fuzz target with clang and libFuzzer and runs it
# for a bounded time.
#   scripts/fuzz.sh [seconds] [extra libFuzzer options...]
# New inputs go to build-fuzz/corpus (seeded from fuzz/corpus); crashes are
# written to build-fuzz/artifacts/.
set -eu

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=${1:-60}
[ $# -gt 0 ] && shift
build="$root/build-fuzz"

cmake -S "$root" -B "$build" -G Ninja \
  -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DZOLVANE_FUZZ=ON -DZOLVANE_BUILD_TESTS=OFF -DZOLVANE_BUILD_BENCH=OFF >/dev/null
cmake --build "$build" --target pii_fuzz

mkdir -p "$build/corpus" "$build/artifacts"
exec "$build/fuzz/pii_fuzz" -max_total_time="$seconds" -max_len=2048 \
  -artifact_prefix="$build/artifacts/" "$@" "$build/corpus" "$root/fuzz/corpus"
