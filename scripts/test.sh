#!/usr/bin/env bash
# Sets up, builds and runs every test: the C++ tests in a release build, and again under
# AddressSanitizer and UndefinedBehaviorSanitizer in a clang build that also links the fuzzers;
# a short run of each fuzzer; then the log-retention handler's tests. The benchmark's drivers
# are targets of the release build (built, not run), so that a change that breaks them shows
# here rather than when someone next measures.
#
# Each build compiles the sources once, as a unity build (the library in one compiler run, the
# test files in batches of eight) where its folder is configured here for the first time. The
# release build fills a compiler cache of its own (build/ccache), from which the first-synth
# test's real build of a fresh copy takes what is the same.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
jobs=$(nproc)

# CMake options for a build folder configured here for the first time: ninja and a unity build.
# A folder configured before keeps its own (the daily loop's, say).
first_time() {
  [ -f "$1/CMakeCache.txt" ] || printf '%s\n' -G Ninja -DCMAKE_UNITY_BUILD=ON
}

# The cache makes the paths below its base folder relative: the sources', not the system's,
# whose relative paths would change with the depth of the build folder.
export CCACHE_DIR=$PWD/build/ccache CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=1
# Passed on through the environment to the first-synth test's build, as a user's would be.
export CMAKE_CXX_COMPILER_LAUNCHER=ccache
mapfile -t options < <(first_time build)
cmake -S . -B build "${options[@]}" -DCMAKE_BUILD_TYPE=Release -DQUENZEL_TESTS=ON \
  -DCMAKE_CXX_COMPILER_LAUNCHER=ccache >/dev/null
cmake --build build -j"$jobs"
ctest --test-dir build --output-on-failure -j"$jobs"
unset CMAKE_CXX_COMPILER_LAUNCHER

mapfile -t options < <(first_time build-asan)
CXX=clang++ cmake -S . -B build-asan "${options[@]}" -DCMAKE_BUILD_TYPE=Debug -DQUENZEL_SANITIZE=ON \
  -DQUENZEL_FUZZ=ON -DQUENZEL_TESTS=ON -DQUENZEL_BENCH=OFF >/dev/null
cmake --build build-asan -j"$jobs"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan --output-on-failure -j"$jobs"

FUZZ_BUILD=build-asan FUZZ_SECONDS=${FUZZ_SECONDS:-20} scripts/fuzz.sh

bash tests/handler/run.sh
