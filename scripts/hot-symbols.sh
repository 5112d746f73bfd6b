#!/usr/bin/env bash
# Writes cmake/hot-symbols.txt: the functions that a synthesis of the dev stage runs, in the order
# it first runs them; first those of the common synth, the one whose assets are already staged,
# then those that only a synth into an empty directory adds. Where lld links the release
# program, it places them side by side in that order (--symbol-ordering-file): the run then
# touches far fewer pages of code, each of which costs a fault the first time (a synth of a
# small archive took about 1 ms less, of 6). A function missing from the list (new since it
# was written) is only placed elsewhere; run this again after changes that add or rename much of
# what a synth runs, and commit the list with them.
#
#   scripts/hot-symbols.sh          # builds build-hot-symbols/aws-quenzel-ziru first
#
# It builds the program in a folder of its own, configured as the app command configures build/
# (cmake/speed.cmake applies the list to that configuration alone): a build/ configured
# otherwise (the tests' daily loop) compiles some functions under other names. The tests check
# that every name in the list is a function of the program (tests/hot_symbols_test.cc).
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/setup.sh valgrind
cmake -S . -B build-hot-symbols -DCMAKE_BUILD_TYPE=Release -DQUENZEL_TESTS=OFF -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build-hot-symbols --target aws-quenzel-ziru -j"$(nproc)" >/dev/null
program=build-hot-symbols/aws-quenzel-ziru

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export CDK_CONTEXT_JSON=$(node scripts/toolkit-context.js dev) CDK_OUTDIR="$out/cdk.out"
export CDK_DEFAULT_ACCOUNT=123456789012 CDK_DEFAULT_REGION=eu-west-1 SENDGRID_PW=SAMPLE-ONLY-not-a-KMS-ciphertext
"$program" 2>/dev/null   # stages the assets

# The start of each piece of code the program runs, in the order it first runs it: valgrind's
# lackey prints each block of code as the run enters it (without following a call or a jump
# into the block before, so that each function entered shows).
trace() {
  valgrind --tool=lackey --trace-superblocks=yes --vex-guest-chase=no --log-fd=9 "$program" 9>&1 >/dev/null 2>/dev/null |
    awk '$1 == "SB" && !seen[$2]++ { print $2 }'
}
trace > "$out/staged"
mkdir "$out/empty-dir"
CDK_OUTDIR="$out/empty-dir" trace > "$out/empty"

# The functions those pieces belong to: each address goes to the function whose start is the
# nearest at or below it, under each of its names (the linker may know it by any of them).
# Addresses are compared as texts of 16 hexadecimal digits.
nm -n --defined-only "$program" | awk '$2 ~ /^[tTwW]$/ { print $1, $3 }' > "$out/functions"
cat "$out/staged" "$out/empty" | awk '
  FNR == NR { start[++n] = "x" $1; name[n] = $2; next }
  {
    a = sprintf("x%16s", $1)
    gsub(/ /, "0", a)
    if (n == 0 || a < start[1]) next
    lo = 1
    hi = n
    while (lo < hi) {
      mid = int((lo + hi + 1) / 2)
      if (start[mid] <= a) lo = mid; else hi = mid - 1
    }
    for (first = lo; first > 1 && start[first - 1] == start[lo]; --first) {}
    for (i = first; i <= lo; ++i) if (!seen[name[i]]++) print name[i]
  }' "$out/functions" - > "$out/order"

# The C library and OpenSSL run the variant of some functions made for the processor at hand
# (memcpy's for AVX-512, for AVX2, ...), and valgrind's processor is not the one a synth runs on:
# each variant the run used brings along, next to it, its siblings for the processors of today
# (AVX, AVX2, AVX-512 and the SHA extensions; not those for older ones or for transactional
# memory). So does the C library's start-up code that reads the caches of one maker's
# processors (valgrind's are Intel's).
variant='_(avx|avx2|evex|avx512|shaext)'
awk '{ print $2 }' "$out/functions" | sort -u > "$out/symbols"
awk -v variant="$variant" '
  FNR == NR { symbols[++n] = $0; next }
  !seen[$0]++ {
    print
    if (match($0, variant)) {
      base = substr($0, 1, RSTART - 1)
      for (i = 1; i <= n; ++i) {
        sibling = symbols[i]
        if (index(sibling, base "_") == 1 && substr(sibling, length(base) + 1) ~ ("^" variant) &&
            sibling !~ /_rtm|no_vzeroupper/ && !seen[sibling]++) print sibling
      }
    }
    if ($0 ~ /^handle_intel/) {
      for (i = 1; i <= n; ++i) if (symbols[i] ~ /^handle_(amd|zhaoxin)/ && !seen[symbols[i]]++) print symbols[i]
    }
  }' "$out/symbols" "$out/order" > cmake/hot-symbols.txt
echo "hot-symbols: $(wc -l < cmake/hot-symbols.txt) functions in cmake/hot-symbols.txt" >&2
