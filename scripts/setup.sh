#!/usr/bin/env bash
# Installs every Debian 12 package the gateway and its tests need.
# Safe to run again: it only calls apt-get when something is missing.
set -euo pipefail

PACKAGES=(
  # build
  g++ cmake ninja-build pkg-config git ccache lld
  # libraries
  libboost1.81-dev libsrt-openssl-dev nlohmann-json3-dev libcurl4-openssl-dev libssl-dev
  # tests (iproute2 and util-linux: network namespaces for the network tests)
  libgtest-dev libgmock-dev python3 iproute2 util-linux
  # media peers and the transports program
  ffmpeg srt-tools
  # outbound TLS
  ca-certificates
  # dashboard browser tests: Debian's Chromium (they share the namespaces above)
  chromium
  clang libclang-rt-14-dev  # the fuzz targets: clang 14 with libFuzzer and the sanitizer runtimes
)
# The dashboard is built with Node.js; Debian's own (18) is enough, and one
# already installed some other way is used as it is.
if ! command -v node >/dev/null 2>&1 || ! command -v npm >/dev/null 2>&1; then
  PACKAGES+=(nodejs npm)
fi

missing=()
for pkg in "${PACKAGES[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$pkg")
  fi
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

SUDO=()
if [[ $(id -u) -ne 0 ]]; then
  SUDO=(sudo)
fi

echo "setup: installing ${missing[*]}"
export DEBIAN_FRONTEND=noninteractive
"${SUDO[@]}" apt-get update -qq
"${SUDO[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}"
