#!/bin/sh
# The toolkit's "app" command (cdk.json): runs build/aws-quenzel-ziru in the working directory
# the toolkit gives, building it first when it is missing or older than its sources. Everything
# the build prints goes to standard error: the toolkit passes standard output on as the synth's
# own. Once built, this costs a shell comparing file times, without starting any other program.
set -e
case $0 in */*) root=${0%/*}/.. ;; *) root=.. ;; esac
program=$root/build/aws-quenzel-ziru

# True when the program is missing or a source is newer than it (tests do not count).
stale() {
  [ -x "$program" ] || return 0
  for source in "$root"/aws-quenzel-ziru.cpp "$root"/CMakeLists.txt "$root"/cdkutils/*.cc "$root"/cdkutils/*.h \
    "$root"/synth/*.cc "$root"/synth/*.h "$root"/synth/*/*.cc "$root"/synth/*/*.h "$root"/synth/*/*/*.cc \
    "$root"/synth/*/*/*.h; do
    case $source in *_test.cc | *_test.h) continue ;; esac
    [ "$source" -nt "$program" ] && return 0
  done
  return 1
}

missing() {
  for tool in cmake c++ make; do command -v "$tool" >/dev/null 2>&1 || printf ' %s' "$tool"; done
  for header in nlohmann/json.hpp openssl/sha.h unicode/ucol.h minizip/unzip.h zlib.h; do
    [ -e "/usr/include/$header" ] || printf ' %s' "$header"
  done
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
  if stale; then
    echo "aws-quenzel-ziru: building build/aws-quenzel-ziru" >&2
    cmake -S "$root" -B "$root/build" -DCMAKE_BUILD_TYPE=Release >&2
    cmake --build "$root/build" --target aws-quenzel-ziru -j"$(nproc)" >&2
    # The build may find the program up to date (a change that does not reach it, such as a new
    # test): mark it as checked against the sources of now.
    touch "$program"
  fi
  exec 9>&-
fi
exec "$program"
