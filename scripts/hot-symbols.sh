#!/usr/bin/env bash
# Writes cmake/hot-symbols.txt: the functions that a synthesis of the dev stage runs when its
# assets are already staged, the common synth. Where lld links the release program, it places
# them side by side (--symbol-ordering-file): the run then touches a third fewer pages of code,
# and a synth of a small archive takes about a tenth less time. A function missing from the
# list (new since it was written) is only placed elsewhere; run this again after changes that
# add or rename much of what a synth runs, and commit the list with them.
#
#   scripts/hot-symbols.sh          # builds build/aws-quenzel-ziru first, as the app command does
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/setup.sh
scripts/setup.sh valgrind
env -i PATH="$PATH" HOME="${HOME:-/root}" scripts/app.sh >/dev/null 2>&1 </dev/null || true

out=$(mktemp -d)
trap 'rm -rf "$out"' EXIT
export CDK_CONTEXT_JSON=$(node scripts/toolkit-context.js dev) CDK_OUTDIR="$out/cdk.out"
export CDK_DEFAULT_ACCOUNT=123456789012 CDK_DEFAULT_REGION=eu-west-1 SENDGRID_PW=SAMPLE-ONLY-not-a-KMS-ciphertext
build/aws-quenzel-ziru 2>/dev/null   # stages the assets
valgrind --tool=callgrind --demangle=no --callgrind-out-file="$out/callgrind" build/aws-quenzel-ziru 2>/dev/null

# The C library and OpenSSL run the variant of some functions made for the processor at hand
# (memcpy's for AVX-512, for AVX2, ...), and valgrind's processor is not the one a synth runs on:
# each variant the profile names brings along, next to it, its siblings for the processors of
# today (AVX, AVX2, AVX-512 and the SHA extensions; not those for older ones or for
# transactional memory).
nm --defined-only build/aws-quenzel-ziru | awk '{ print $3 }' | sort -u > "$out/symbols"
variant='_(avx|avx2|evex|avx512|shaext)'

# Every function the profile names, as the linker knows it (addresses and valgrind's own
# entries left out), in the order of its first appearance.
grep -E '^c?fn=\([0-9]+\) ' "$out/callgrind" | sed -E 's/^c?fn=\([0-9]+\) //' |
  grep -vE "^0x|^\(below main\)|'" |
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
    }' "$out/symbols" - > cmake/hot-symbols.txt
echo "hot-symbols: $(wc -l < cmake/hot-symbols.txt) functions in cmake/hot-symbols.txt" >&2
