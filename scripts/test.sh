#!/usr/bin/env bash
# Sets up what is missing, then builds and runs every test twice: once in an
# optimised build, once under AddressSanitizer and UndefinedBehaviorSanitizer.
# The core is also compiled for macOS (scripts/check-platforms.sh), the macOS
# app bundle is built and checked statically (scripts/build-macos.sh,
# scripts/check-macos.py; nothing of it runs here), and the Windows agent is
# built and its tests run under Wine (scripts/test-windows.sh).
# In between, the Debian package is built and tried in a clean Debian 12 root
# (scripts/test-package.sh; needs root and a Debian mirror), and the
# URL-redaction fuzz target runs for a bounded time (ZOLVANE_FUZZ_SECONDS,
# default 60).
set -euo pipefail
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
"$root/scripts/install-deps.sh" --with-tests
jobs=$(nproc)

echo "== build and test (RelWithDebInfo)"
cmake -S "$root" -B "$root/build" -G Ninja -DZOLVANE_WERROR=ON -DZOLVANE_BUILD_TESTS=ON
cmake --build "$root/build"
ctest --test-dir "$root/build" --output-on-failure -j "$jobs"

echo "== the core compiled for macOS (x86-64, arm64)"
"$root/scripts/check-platforms.sh" x86_64-macos aarch64-macos

echo "== the macOS app bundle: built, linked and checked statically (nothing of it runs here)"
started=$SECONDS
"$root/scripts/build-macos.sh" "$root/build-macos"
"$root/scripts/check-macos.py" "$root/build-macos"
"$root/scripts/check-macos.py" --self-test "$root/build-macos"
echo "macOS bundle built and checked in $((SECONDS - started)) s"

echo "== the Windows agent: built with mingw-w64, tested under Wine"
started=$SECONDS
"$root/scripts/test-windows.sh"
echo "Windows build and tests took $((SECONDS - started)) s"

echo "== Debian package: release build, installed into a clean Debian 12 root"
started=$SECONDS
deb=$("$root/scripts/package.sh")
echo "package built in $((SECONDS - started)) s: $deb"
started=$SECONDS
"$root/scripts/test-package.sh" "$deb"
echo "clean-root test took $((SECONDS - started)) s"

echo "== fuzz URL redaction (${ZOLVANE_FUZZ_SECONDS:-60} s)"
"$root/scripts/fuzz.sh" "${ZOLVANE_FUZZ_SECONDS:-60}" 2>&1 | tail -n 30

echo "== build and test (AddressSanitizer + UndefinedBehaviorSanitizer)"
cmake -S "$root" -B "$root/build-asan" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DZOLVANE_SANITIZE=ON \
  -DZOLVANE_WERROR=ON -DZOLVANE_BUILD_TESTS=ON -DZOLVANE_BUILD_BENCH=OFF
cmake --build "$root/build-asan"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir "$root/build-asan" --output-on-failure -j "$jobs"
