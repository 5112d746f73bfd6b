#!/bin/sh
# The toolkit's "app" command (cdk.json): runs build/aws-quenzel-ziru in the working directory
# the toolkit gives, building it first when it is missing or its sources changed since it was
# built. The toolkit passes standard output on as the synth's own, and shows standard error on the
# terminal: a build says there that it runs and where its log is, and nothing else unless it
# fails.
#
# Whether the program is current is decided by the list of its sources (every file below the
# folders the build compiles from, at any depth, tests left out) with each one's size and
# modification time, recorded when the program was built and compared for equality here: a
# new, deleted or changed file makes it stale, and no clock (a source dated in the future, a
# file restored with an old date) can make it look current. Links are followed as the compiler
# follows them: a linked file counts with its target's size and time, a linked folder with what
# it holds, and a link also with the file it leads to, so that pointing it elsewhere makes the
# program stale. A link that leads back into itself (a loop) is one line and status 1. Once
# built, this costs the shell and one `find`.
set -e
case $0 in */*) root=${0%/*}/.. ;; *) root=.. ;; esac
program=$root/build/aws-quenzel-ziru
record=$root/build/app-sources

# The program's sources, one a line: path (relative to the checkout), size, modification time;
# for a link, the device and inode of the file it leads to after "->" (a linked folder: that
# alone). find's complaints are lines of their own that begin with "find: " (in English).
sources() {
  cd "$root" || return 0
  set --
  for top in aws-quenzel-ziru.cpp CMakeLists.txt cmake cdkutils synth handlers/log-retention; do
    [ -e "$top" ] && set -- "$@" "$top"
  done
  LC_ALL=C find -L "$@" \( -name '*_test.cc' -o -name '*_test.h' \) -prune -o \
    -xtype l -type d -printf '%p -> %D:%i\n' -o \
    -xtype l -printf '%p %s %T@ -> %D:%i\n' -o \
    ! -type d -printf '%p %s %T@\n' 2>&1 || true
}

# Takes find's complaints out of `now`. A link loop ends the synth: the sources cannot be listed
# whole. Others (a folder that cannot be read) stay out of the list, as before.
complaints() {
  loop=$(printf '%s\n' "$now" | sed -n \
    -e "s/^find: File system loop detected; '\(.*\)' is part of the same file system loop as '\(.*\)'\.\$/\1 is a link to \2, which holds it/p" \
    -e "s/^find: '\(.*\)': Too many levels of symbolic links\$/\1 is a link that leads back to itself/p" | head -n 1)
  if [ -n "$loop" ]; then
    echo "aws-quenzel-ziru: cannot list the program's sources: $loop (a loop of links below $(cd "$root" && pwd -P)); change or remove the link" >&2
    exit 1
  fi
  now=$(printf '%s\n' "$now" | grep -v '^find: ' || true)
}

# True when the program is missing or its sources are not those it was built from. Sets `now`
# to the sources as they are.
stale() {
  now=$(sources)
  case "
$now" in *"
find: "*) complaints ;; esac
  built=
  [ -x "$program" ] && [ -f "$record" ] && . "$record" && [ "$now" = "$built" ] && return 1
  return 0
}

missing() {
  for tool in cmake c++; do command -v "$tool" >/dev/null 2>&1 || printf ' %s' "$tool"; done
  command -v ninja >/dev/null 2>&1 || command -v make >/dev/null 2>&1 || printf ' %s' make
  for header in nlohmann/json.hpp openssl/sha.h unicode/ucol.h minizip/unzip.h zlib.h; do
    [ -e "/usr/include/$header" ] || printf ' %s' "$header"
  done
}

# Configures build/ and builds the program alone (so the tests' libraries are not needed). A
# build/ configured in another place (the checkout was moved or copied since) is configured anew
# here, where CMake would refuse it. A first configuration builds with ninja where it is
# installed; how the build is made fast is the build's own (cmake/speed.cmake). Runs where
# `set -e` does not hold: every step says itself when it fails.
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
    # Configured: the build itself configures again when a build file changed.
    [ -f "$dir/build/build.ninja" ] || [ -f "$dir/build/Makefile" ] || cmake -S "$dir" -B "$dir/build" || return
  else
    generator=
    if command -v ninja >/dev/null 2>&1; then generator=Ninja; else generator="Unix Makefiles"; fi
    cmake -S "$dir" -B "$dir/build" -G "$generator" -DCMAKE_BUILD_TYPE=Release -DQUENZEL_TESTS=OFF || return
  fi
  cmake --build "$dir/build" --target aws-quenzel-ziru -j"$(nproc)"
}

# What the build will cost, for its first line, as measured (README, "Two commands"): a first
# build compiles everything; an edit of the entry file or of the handler compiles a small source
# and links (a new list of hot functions only links); an edit of one library source compiles its batch of the unity build
# (cmake/speed.cmake) and links; anything else (a header, the build files, several sources, a
# source deleted) may compile all of the library again.
estimate() {
  if ! [ -x "$program" ] || ! [ -f "$record" ]; then
    echo "building the program once, about a minute"
    return
  fi
  changed=$(printf '%s\n' "$now" | grep -vxF -e "$built" | sed -e 's/ -> [^ ]*$//' -e 's/ [^ ]* [^ ]*$//' | sort -u)
  if [ -z "$changed" ]; then
    echo "rebuilding the program after a source was deleted, up to a minute"
    return
  fi
  cost=
  for path in $changed; do
    case $path in
      aws-quenzel-ziru.cpp | handlers/log-retention/* | cmake/hot-symbols.txt) [ -n "$cost" ] || cost="a few seconds" ;;
      synth/*.cc | cdkutils/*.cc) [ "$cost" = "up to a minute" ] || cost="about 20 seconds" ;;
      *) cost="up to a minute" ;;
    esac
  done
  [ "$(printf '%s\n' "$changed" | grep -c '\.cc$')" -le 1 ] || cost="up to a minute"
  echo "rebuilding the program after a change to $(printf '%s\n' "$changed" | head -n 1)$(
    [ "$(printf '%s\n' "$changed" | wc -l)" -gt 1 ] && echo " and others"), $cost"
}

build() {
  dir=$(cd "$root" && pwd -P)
  log=$dir/build/app-build.log
  echo "aws-quenzel-ziru: $(estimate); the full build log is $log" >&2
  started=$(date +%s)
  # The sources as they were when the build started: a file changed during the build makes the
  # next synth build again.
  listed=$now
  if ! configure_and_build >"$log" 2>&1 </dev/null; then
    echo "aws-quenzel-ziru: the build failed; the last lines of $log:" >&2
    tail -n 15 "$log" | sed 's/^/  /' >&2
    exit 1
  fi
  printf "built='%s'\n" "$(printf '%s\n' "$listed" | sed "s/'/'\\\\''/g")" >"$record.new"
  mv -f "$record.new" "$record"
  echo "aws-quenzel-ziru: built in $(($(date +%s) - started)) s" >&2
}

if stale; then
  lacking=$(missing)
  if [ -n "$lacking" ]; then
    echo "aws-quenzel-ziru: cannot build, missing:$lacking; run ./scripts/synth.sh once (README, \"Two commands\"), which installs what the build needs" >&2
    exit 1
  fi
  mkdir -p "$root/build" 2>/dev/null || true
  if ! [ -d "$root/build" ] || ! [ -w "$root/build" ]; then
    echo "aws-quenzel-ziru: the program is out of date with its sources and cannot be rebuilt: $(cd "$root" && pwd -P)/build is not writable (a read-only checkout?); synthesize from a writable copy of the checkout" >&2
    exit 1
  fi
  # One build at a time: two synths started together wait for each other here.
  exec 9>"$root/build/.app-build.lock"
  flock 9
  if stale; then build; fi
  exec 9>&-
fi
exec "$program"
