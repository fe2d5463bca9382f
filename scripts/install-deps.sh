#!/usr/bin/env bash
# Installs from Debian every package the project needs to build, test and run.
# Idempotent: refreshes the package lists and installs only when something is missing.
set -euo pipefail

packages=(
  build-essential cmake ninja-build ccache pkg-config clang
  libgtest-dev libgmock-dev libbenchmark-dev
  libgmime-3.0-dev libglib2.0-dev
  libicu-dev libsqlite3-dev
  libboost-dev libboost-thread-dev libboost-system-dev
  libboost-iostreams-dev libboost-random-dev
  libzstd-dev zlib1g-dev libdeflate-dev libcurl4-openssl-dev libssl-dev libzip-dev
  libgumbo-dev libpugixml-dev libplist-dev libxml2-dev libxslt1-dev
  libical-dev libjemalloc-dev nlohmann-json3-dev
  qt6-base-dev
  pst-utils pff-tools
  xvfb xauth
  desktop-file-utils appstream
)

missing=()
for p in "${packages[@]}"; do
  status=$(dpkg-query -W -f='${Status}' "$p" 2>/dev/null || true)
  [[ "$status" == "install ok installed" ]] || missing+=("$p")
done

if ((${#missing[@]} == 0)); then
  exit 0
fi

sudo=""
if [[ $(id -u) -ne 0 ]]; then
  sudo="sudo"
fi
echo "Installing: ${missing[*]}"
$sudo apt-get update -qq
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends "${missing[@]}"
