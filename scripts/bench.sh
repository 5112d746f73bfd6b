#!/usr/bin/env bash
# Benchmarks a whole synth of the dev stage with code archives of 1, 64 and 512 MiB against
# `node -e 0`, `openssl dgst -sha256 ARCHIVE` and that hash followed by `cp ARCHIVE DIR/`, and a
# function-shaped archive (64 MiB, its bootstrap a 30 MiB dynamically linked program) against
# hashing it and inflating bootstrap once (`unzip -p`), and prints the medians, the ratios
# against their targets and the peak memory of each synth.
#
# Installs what it needs when missing (Debian packages), builds the program (Release) into
# build-bench/ and the driver into build-bench/bench/, and keeps its archives and working
# directories in bench/data/ (about 600 MiB, made once and reused; delete the folder to make
# them anew). Runs on a warm page cache. Settings through the environment:
#   BENCH_REPS   rounds of measurements (default 15)
#   BENCH_SIZES  archive sizes in MiB, comma-separated (default 1,64,512)
#   BENCH_JSON_REPS  readings of each JSON input (default 5)
# Then it measures the JSON reader (ParseJson) on inputs that are merely large: a context of
# 1 MiB of small objects, one object of 100,000 keys, and documents of 100 MiB (time and peak
# memory of each, build-bench/bench/json_bench).
#   scripts/bench.sh          # both
#   scripts/bench.sh json     # the JSON reader alone
# Exit status 0 whether or not the targets are met; non-zero only when a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
only=${1:-}

scripts/setup.sh cmake make g++ pkg-config nlohmann-json3-dev libssl-dev libicu-dev libminizip-dev zlib1g-dev \
  openssl coreutils python3 binutils zip unzip
command -v node >/dev/null || { echo "bench: node (Node.js 20) is needed but not installed" >&2; exit 1; }

jobs=$(nproc)
cmake -S bench -B build-bench/bench -DCMAKE_BUILD_TYPE=Release >/dev/null
cmake --build build-bench/bench -j"$jobs" >/dev/null
if [ "$only" = json ]; then
  exec build-bench/bench/json_bench --reps "${BENCH_JSON_REPS:-5}"
fi
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUENZEL_TESTS=OFF >/dev/null
cmake --build build-bench --target aws-quenzel-ziru -j"$jobs" >/dev/null
# The toolkit's app command runs build/aws-quenzel-ziru, building it when it is stale: let it
# build now, untimed (the run itself stops for want of a stage, which is all this asks of it).
env -i PATH="$PATH" scripts/app.sh >/dev/null 2>&1 </dev/null || true

CDK_CONTEXT_JSON=$(node scripts/toolkit-context.js dev) \
CDK_DEFAULT_ACCOUNT=${CDK_DEFAULT_ACCOUNT-123456789012} \
CDK_DEFAULT_REGION=${CDK_DEFAULT_REGION-eu-west-1} \
SENDGRID_PW=${SENDGRID_PW:-SAMPLE-ONLY-not-a-KMS-ciphertext} \
  build-bench/bench/synth_bench --program build-bench/aws-quenzel-ziru --app scripts/app.sh --repo . --data bench/data \
    --reps "${BENCH_REPS:-15}" --sizes "${BENCH_SIZES:-1,64,512}"

echo
build-bench/bench/json_bench --reps "${BENCH_JSON_REPS:-5}"
