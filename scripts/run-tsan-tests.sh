#!/usr/bin/env bash
# Installs what is missing, builds the PST library and the export driver with ThreadSanitizer,
# and runs their tests: the node database, the lists and tables, the messaging layer, the export
# loop and the PST store. Any report fails the run.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

build=build/tsan
tests=(pst_ndb_tests pst_ltp_tests pst_messaging_tests engine_pst_tests)
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAILCONV_TSAN=ON -DMAILCONV_BUILD_TESTS=ON
cmake --build "$build" --target "${tests[@]}" -- ${MAILCONV_BUILD_JOBS:+-j "$MAILCONV_BUILD_JOBS"}

# GLib's slice allocator hands memory from thread to thread out of sight of ThreadSanitizer, which
# then takes reuse of a freed GMime object's memory for a race; plain malloc it can follow.
export G_SLICE=always-malloc
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt}
labels=$(IFS='|'; echo "${tests[*]}")
ctest --test-dir "$build" --output-on-failure -j "$(nproc)" -L "^(${labels})\$"
