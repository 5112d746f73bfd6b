#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang (AddressSanitizer and UBSan on) in
# build-fuzz/, replays each target's committed corpus (the regression cases), then fuzzes each
# target for a bounded time. Exits non-zero on the first finding; the input that caused it is
# kept in build-fuzz/findings/.
#
#   scripts/fuzz.sh                      # 20 seconds a target
#   FUZZ_SECONDS=300 scripts/fuzz.sh     # longer
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
seconds=${FUZZ_SECONDS:-20}
targets=(policy context json_writer code)

CXX=clang++ cmake -S . -B build-fuzz -DCMAKE_BUILD_TYPE=RelWithDebInfo -DQUENZEL_FUZZ=ON -DQUENZEL_TESTS=OFF >/dev/null
cmake --build build-fuzz -j2 --target "${targets[@]/#/fuzz_}"

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
mkdir -p build-fuzz/findings
for target in "${targets[@]}"; do
  binary=build-fuzz/fuzz_$target
  corpus=fuzz/corpus/$target
  # New inputs go to a scratch corpus: the committed one only changes by hand.
  scratch=build-fuzz/corpus/$target
  mkdir -p "$scratch"
  echo "fuzz: $target: replaying $corpus" >&2
  "$binary" -runs=0 -artifact_prefix=build-fuzz/findings/$target- "$corpus" 2>build-fuzz/findings/$target.log || {
    cat build-fuzz/findings/$target.log >&2
    echo "fuzz: $target: a committed corpus input fails" >&2
    exit 1
  }
  echo "fuzz: $target: fuzzing for ${seconds}s" >&2
  # A target may have its own dictionary (fuzz/<target>.dict); the JSON one serves the rest.
  dict=fuzz/$target.dict
  [ -f "$dict" ] || dict=fuzz/json.dict
  "$binary" -max_total_time="$seconds" -max_len=4096 -rss_limit_mb=2048 -timeout=10 -dict="$dict" \
    -artifact_prefix=build-fuzz/findings/$target- -print_final_stats=1 "$scratch" "$corpus" \
    2>build-fuzz/findings/$target.log || {
    tail -n 60 build-fuzz/findings/$target.log >&2
    echo "fuzz: $target: finding, input kept in build-fuzz/findings/$target-*" >&2
    exit 1
  }
  grep -E '^stat::number_of_executed_units|^Done' build-fuzz/findings/$target.log >&2 || true
done
echo "fuzz: no findings" >&2
