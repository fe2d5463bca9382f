#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts the application.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/release
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DMAILCONV_BUILD_TESTS=OFF
cmake --build "$build"

exec "$build/app/MailConverter" "$@"
