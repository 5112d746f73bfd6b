#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests in a release build and again under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short run of each fuzzer, then the
# log-retention handler's tests. The benchmark's drivers are targets of the release build (built,
# not run), so that a change that breaks them shows here rather than when someone next measures.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

cmake -S . -B build -DCMAKE_BUILD_TYPE=Release -DQUENZEL_TESTS=ON >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"

cmake -S . -B build-asan -DCMAKE_BUILD_TYPE=Debug -DQUENZEL_SANITIZE=ON -DQUENZEL_TESTS=ON >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

FUZZ_SECONDS=${FUZZ_SECONDS:-20} scripts/fuzz.sh

bash tests/handler/run.sh
