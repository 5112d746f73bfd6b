#!/bin/sh
# The toolkit's "app" command (cdk.json): runs build/aws-quenzel-ziru in the working directory
# the toolkit gives, building it first when it is missing or older than its sources. The toolkit
# passes standard output on as the synth's own, and shows standard error on the terminal: a
# build says there that it runs and where its log is, and nothing else unless it fails. Once
# built, this costs a shell comparing file times, without starting any other program.
set -e
case $0 in */*) root=${0%/*}/.. ;; *) root=.. ;; esac
program=$root/build/aws-quenzel-ziru

# Prints the first of the program's sources that is newer than the program (tests do not
# count); false when there is none.
newer_source() {
  for source in "$root"/aws-quenzel-ziru.cpp "$root"/CMakeLists.txt "$root"/cmake/*.cmake \
    "$root"/cdkutils/*.cc "$root"/cdkutils/*.h "$root"/synth/*.cc "$root"/synth/*.h "$root"/synth/*/*.cc \
    "$root"/synth/*/*.h "$root"/synth/*/*/*.cc "$root"/synth/*/*/*.h "$root"/handlers/log-retention/* "$root"/handlers/log-retention/*/*; do
    case $source in *_test.cc | *_test.h) continue ;; esac
    if [ "$source" -nt "$program" ]; then
      printf '%s\n' "$source"
      return 0
    fi
  done
  return 1
}

stale() { [ ! -x "$program" ] || newer_source >/dev/null; }

missing() {
  for tool in cmake c++ make; do command -v "$tool" >/dev/null 2>&1 || printf ' %s' "$tool"; done
  for header in nlohmann/json.hpp openssl/sha.h unicode/ucol.h minizip/unzip.h zlib.h; do
    [ -e "/usr/include/$header" ] || printf ' %s' "$header"
  done
}

# Configures build/ and builds the program alone (so the tests' libraries are
# not needed). A build/ configured in another place (the checkout was moved or copied since) is
# configured anew here, where CMake would refuse it. Runs where `set -e` does not hold: every
# step says itself when it fails.
configure_and_build() {
  cache=$dir/build/CMakeCache.txt
  if [ -f "$cache" ]; then
    was=$(sed -n 's/^CMAKE_CACHEFILE_DIR:INTERNAL=//p' "$cache")
    home=$(sed -n 's/^CMAKE_HOME_DIRECTORY:INTERNAL=//p' "$cache")
    if ! [ "$was" -ef "$dir/build" ] || ! [ "$home" -ef "$dir" ]; then
      echo "build/ was configured for $home: configuring it anew for $dir"
      rm -rf "$cache" "$dir/build/CMakeFiles" || return
    fi
  fi
  if [ -f "$cache" ]; then
    cmake -S "$dir" -B "$dir/build" || return
  else
    cmake -S "$dir" -B "$dir/build" -DCMAKE_BUILD_TYPE=Release -DQUENZEL_TESTS=OFF || return
  fi
  cmake --build "$dir/build" --target aws-quenzel-ziru -j"$(nproc)"
}

build() {
  dir=$(cd "$root" && pwd -P)
  log=$dir/build/app-build.log
  echo "aws-quenzel-ziru: building the program once, about 3 minutes on 2 cores; the full build log is $log" >&2
  started=$(date +%s)
  if ! configure_and_build >"$log" 2>&1 </dev/null; then
    echo "aws-quenzel-ziru: the build failed; the last lines of $log:" >&2
    tail -n 15 "$log" | sed 's/^/  /' >&2
    exit 1
  fi
  # The build may find the program up to date (a change that does not reach it, such as a new
  # test): mark it as checked against the sources of now. A source dated in the future would
  # stay newer than that and make every synth build again: the program takes its date.
  touch "$program"
  while source=$(newer_source); do touch -r "$source" "$program"; done
  echo "aws-quenzel-ziru: built in $(($(date +%s) - started)) s" >&2
}

if stale; then
  lacking=$(missing)
  if [ -n "$lacking" ]; then
    echo "aws-quenzel-ziru: cannot build, missing:$lacking; run ./scripts/synth.sh once (README, \"Two commands\"), which installs what the build needs" >&2
    exit 1
  fi
  mkdir -p "$root/build"
  # One build at a time: two synths started together wait for each other here.
  exec 9>"$root/build/.app-build.lock"
  flock 9
  if stale; then build; fi
  exec 9>&-
fi
exec "$program"
