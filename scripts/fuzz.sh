#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UBSan on) in
# build-fuzz/ (or in the build FUZZ_BUILD names), replays each target's committed corpus (the
# regression cases), then fuzzes each target for a bounded time. Exits non-zero on the first
# finding; the input that caused it is kept in the build's findings/.
#
#   scripts/fuzz.sh                      # 20 seconds a target
#   FUZZ_SECONDS=300 scripts/fuzz.sh     # longer
#   FUZZ_BUILD=build-asan scripts/fuzz.sh  # the targets of a build configured already with
#                                          # -DQUENZEL_FUZZ=ON (as scripts/test.sh does)
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
targets=(policy context json_writer code)

build=${FUZZ_BUILD:-build-fuzz}
if [ -z "${FUZZ_BUILD:-}" ]; then
  CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENZEL_FUZZ=ON -DQUENZEL_TESTS=OFF >/dev/null
fi
cmake --build "$build" -j"$(nproc)" --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p "$build/findings"
for target in "${targets[@]}"; do
  binary=$build/fuzz_$target
  corpus=fuzz/corpus/$target
  # New inputs go to a scratch corpus: the committed one only changes by hand.
  scratch=$build/corpus/$target
  mkdir -p "$scratch"
  echo "fuzz: $target: replaying $corpus" >&2
  "$binary" -runs=0 -artifact_prefix=$build/findings/$target- "$corpus" 2>$build/findings/$target.log || {
    cat $build/findings/$target.log >&2
    echo "fuzz: $target: a committed corpus input fails" >&2
    exit 1
  }
  echo "fuzz: $target: fuzzing for ${seconds}s" >&2
  # A target may have its own dictionary (fuzz/<target>.dict); the JSON one serves the rest.
  dict=fuzz/$target.dict
  [ -f "$dict" ] || dict=fuzz/json.dict
  "$binary" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 -dict="$dict" \
    -artifact_prefix=$build/findings/$target- -print_final_stats=1 "$scratch" "$corpus" \
    2>$build/findings/$target.log || {
    tail -n 60 $build/findings/$target.log >&2
    echo "fuzz: $target: finding, input kept in $build/findings/$target-*" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units|^Done' $build/findings/$target.log >&2 || true
done
echo "fuzz: no findings" >&2
