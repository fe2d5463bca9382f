#!/usr/bin/env bash
# Checks the house rule that a source is read through one door (scripts/check-source-opens.sh),
# installs what is missing, builds every target with AddressSanitizer and
# UndefinedBehaviorSanitizer (the benchmarks' programs too: export_bench exports real data in
# CI), runs every test through CTest, then checks what `cmake --install` lays out and the Debian
# package made from it (scripts/check-install.sh).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/check-source-opens.sh
bash scripts/install-deps.sh

build=build/sanitize
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAILCONV_SANITIZE=ON -DMAILCONV_BUILD_TESTS=ON \
  -DMAILCONV_BUILD_BENCHMARKS=ON
cmake --build "$build"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
ctest --test-dir "$build" --output-on-failure -j "$(nproc)"

bash scripts/check-install.sh "$build"
