#!/usr/bin/env bash
# Benchmarks a whole synth of the dev stage with code archives of 1, 64 and 512 MiB against
# `node -e 0`, `openssl dgst -sha256 ARCHIVE` and that hash followed by `cp ARCHIVE DIR/`, and a
# function-shaped archive (64 MiB, its bootstrap a 30 MiB dynamically linked program) against
# hashing it and inflating bootstrap once (`unzip -p`), and prints the medians, the ratios
# against their targets and the peak memory of each synth.
#
# Installs what it needs when missing (Debian packages), builds the program and the drivers
# (Release) into build-bench/, and keeps its archives and working directories in bench/data/
# (about 600 MiB, made once and reused; delete the folder to make them anew). Runs on a warm
# page cache. Settings through the environment:
#   BENCH_REPS   rounds of measurements (default 15)
#   BENCH_SIZES  archive sizes in MiB, comma-separated (default 1,64,512)
#   BENCH_JSON_REPS  readings of each JSON input (default 5)
#   BENCH_BUILD_REPS  edits of each file measured (default 3)
# Then it measures the JSON reader (ParseJson) on inputs that are merely large: a context of
# 1 MiB of small objects, one object of 100,000 keys, and documents of 100 MiB (time and peak
# memory of each, build-bench/json_bench).
#
# The build mode measures what reaching a synth costs, in CPU-seconds (user + system of every
# process, which the machine's load moves less than wall time), on a fresh copy of the sources
# (no build folder, no compiler cache) as a user's first `cdk synth` builds it: cdk.json's app
# command, building from nothing and synthesizing; then an edit (a line appended) of the entry
# file, of the log-retention handler and of one source in each batch of the library's unity
# build, each followed by the same command, rebuilding and synthesizing (the median of
# BENCH_BUILD_REPS edits of each).
#   scripts/bench.sh          # all three
#   scripts/bench.sh synth    # the synth alone
#   scripts/bench.sh json     # the JSON reader alone
#   scripts/bench.sh build    # the build alone
# Exit status 0 whether or not the targets are met; non-zero only when a run failed.
set -euo pipefail
cd "$(dirname "$0")/.."
only=${1:-}

scripts/setup.sh cmake make g++ pkg-config ninja-build lld nlohmann-json3-dev libssl-dev libicu-dev libminizip-dev \
  zlib1g-dev openssl coreutils python3 binutils zip unzip time
command -v node >/dev/null || { echo "bench: node (Node.js 20) is needed but not installed" >&2; exit 1; }

export CDK_DEFAULT_ACCOUNT=${CDK_DEFAULT_ACCOUNT-123456789012} CDK_DEFAULT_REGION=${CDK_DEFAULT_REGION-eu-west-1}
export SENDGRID_PW=${SENDGRID_PW:-SAMPLE-ONLY-not-a-KMS-ciphertext}

# User + system seconds of `$@` and every process it waited for; its output goes to $log.
cpu_seconds() {
  /usr/bin/time -f '%U %S' -o "$timing" "$@" >>"$log" 2>&1 </dev/null || {
    echo "bench: failed: $*; see $log" >&2
    exit 1
  }
  awk '{ printf "%.2f\n", $1 + $2 }' "$timing"
}

build_figures() {
  scratch=$(mktemp -d)
  copy=$scratch/checkout log=$scratch/log timing=$scratch/time
  trap 'rm -rf "$scratch"' RETURN
  mkdir "$copy"
  tar -cf - --exclude=./.git --exclude='./build*' --exclude='./cdk.out*' --exclude=./bench/data \
    --exclude=node_modules . | tar -xf - -C "$copy"
  app=$(node -p 'require("./cdk.json").app')
  context=$(node scripts/toolkit-context.js dev)
  # As the toolkit runs it, in the checkout; a user's first synth: no compiler cache, whatever
  # this shell has.
  synth=(env -u CMAKE_CXX_COMPILER_LAUNCHER CCACHE_DISABLE=1 CDK_CONTEXT_JSON="$context"
    CDK_OUTDIR="$scratch/cdk.out" /bin/sh -c 'cd "$0" && exec /bin/sh -c "$1"' "$copy" "$app")
  echo "build: a fresh copy's first synth (cdk.json's app: build from nothing, then synthesize), $(nproc) jobs"
  first=$(cpu_seconds "${synth[@]}")
  printf '  %-44s %8s CPU-s\n' "first synth, from nothing" "$first"
  # An edit, then the synth: the median of BENCH_BUILD_REPS edits, each a line appended to
  # `$1` (a comment in any of the sources' languages).
  edited() {
    local file=$1 label=$2 runs=()
    for ((i = 0; i < ${BENCH_BUILD_REPS:-3}; ++i)); do
      printf '\n// edited %s\n' "$i" >>"$copy/$file"
      runs+=("$(cpu_seconds "${synth[@]}")")
    done
    median=$(printf '%s\n' "${runs[@]}" | sort -n | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }')
    printf '  %-44s %8s CPU-s   (each: %s)\n' "$label" "$median" "${runs[*]}"
  }
  edited aws-quenzel-ziru.cpp "entry file edited, then synth"
  edited handlers/log-retention/index.js "log-retention handler edited, then synth"
  # A source of each batch of the library's unity build (cmake/speed.cmake): base, tree,
  # services.
  for source in synth/json_reader.cc synth/stack.cc synth/lambda/code/check.cc; do
    edited "$source" "$source edited, then synth"
  done
  printf '  %-44s %8s CPU-s\n' "synth alone, program current" "$(cpu_seconds "${synth[@]}")"
}

if [ "$only" = build ]; then
  build_figures
  exit
fi
if [ -z "$only" ]; then
  build_figures
  echo
fi

jobs=$(nproc)
# The program as the app command builds it for the toolkit: one unity build, whose code differs
# from a build file by file (the compiler sees the library whole).
cmake -S . -B build-bench -DCMAKE_BUILD_TYPE=Release -DQUENZEL_TESTS=OFF -DQUENZEL_BENCH=ON -DCMAKE_UNITY_BUILD=ON >/dev/null
cmake --build build-bench --target aws-quenzel-ziru synth_bench json_bench -j"$jobs" >/dev/null
if [ "$only" = json ]; then
  exec build-bench/json_bench --reps "${BENCH_JSON_REPS:-5}"
fi
# The toolkit's app command runs build/aws-quenzel-ziru, building it when it is stale: let it
# build now, untimed (the run itself stops for want of a stage, which is all this asks of it).
env -i PATH="$PATH" scripts/app.sh >/dev/null 2>&1 </dev/null || true

CDK_CONTEXT_JSON=$(node scripts/toolkit-context.js dev) \
  build-bench/synth_bench --program build-bench/aws-quenzel-ziru --app scripts/app.sh --repo . --data bench/data \
    --reps "${BENCH_REPS:-15}" --sizes "${BENCH_SIZES:-1,64,512}"
[ "$only" = synth ] && exit

echo
build-bench/json_bench --reps "${BENCH_JSON_REPS:-5}"
