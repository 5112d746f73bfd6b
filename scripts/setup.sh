#!/usr/bin/env bash
# Installs the Debian packages that building and testing need (or those named as arguments),
# when any is missing. Runs as root, or through sudo when that is available.
set -euo pipefail

packages=(
  cmake make g++ pkg-config
  ninja-build lld ccache   # a quicker build: ninja, the lld linker, the test command's compiler cache
  nlohmann-json3-dev libssl-dev libicu-dev
  libminizip-dev zlib1g-dev   # the function's code archive (static libraries)
  libgtest-dev libgmock-dev strace   # strace: the tests that watch the order of flushes
  clang libclang-rt-14-dev   # libFuzzer targets
  bubblewrap libcpp-httplib-dev   # the local start: its sandbox and its Runtime API
)
if (($#)); then packages=("$@"); fi

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done

if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}" >&2
  sudo=()
  if [[ $(id -u) -ne 0 ]]; then sudo=(sudo); fi
  export DEBIAN_FRONTEND=noninteractive
  "${sudo[@]}" apt-get update -qq
  "${sudo[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

for tool in node npm; do
  command -v "$tool" >/dev/null || { echo "setup: $tool (Node.js 20) is needed but not installed" >&2; exit 1; }
done
