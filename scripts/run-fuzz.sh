#!/usr/bin/env bash
# Builds one fuzz target with clang and libFuzzer (build/fuzz) and runs it for a while.
#
#   scripts/run-fuzz.sh TARGET [SECONDS] [libFuzzer options...]
#
# TARGET is a target of mailconv_add_fuzz_target (for example html_to_text_fuzz). New inputs go to
# build/fuzz/work/TARGET/corpus, failures to build/fuzz/work/TARGET/; keep each failure in the
# target's regressions/ folder once it is mended. Needs clang-16 and libclang-rt-16-dev.
set -euo pipefail
cd "$(dirname "$0")/.."

target=${1:?usage: scripts/run-fuzz.sh TARGET [SECONDS] [libFuzzer options...]}
seconds=${2:-900}
shift $(($# < 2 ? $# : 2))

build=build/fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DMAILCONV_SANITIZE=ON -DMAILCONV_FUZZ=ON \
  -DMAILCONV_BUILD_TESTS=ON >/dev/null
cmake --build "$build" -j "${FUZZ_BUILD_JOBS:-3}" --target "$target"

binary=$(find "$build" -name "$target" -type f -perm -u+x | head -n 1)
# The seed corpus is the folder the target's replay test runs.
seeds=$(ctest --test-dir "$build" -R "^${target}_corpus\$" --show-only=json-v1 |
  python3 -c 'import json,sys; print(json.load(sys.stdin)["tests"][0]["command"][-1])')
work="$build/work/$target"
mkdir -p "$work/corpus"

# AddressSanitizer keeps up to 256 MB of freed memory poisoned (its quarantine) and, for ever, the
# allocation and free stacks of every chunk, 30 frames deep: these alone fill a -rss_limit_mb of 256
# within the first minute, so that such a limit measured the sanitizer rather than the target. A
# quarantine of 16 MB still catches a use of what was freed shortly before, and 5 frames still place
# it; replay the input with the sanitizer's defaults for the whole stacks. Options given in
# ASAN_OPTIONS come after these and so win.
export ASAN_OPTIONS="quarantine_size_mb=16:malloc_context_size=5${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

# libFuzzer's default scheduling spends most of its time on bookkeeping for these targets.
exec "$binary" -entropic=0 -max_total_time="$seconds" -timeout=30 -rss_limit_mb=3072 -malloc_limit_mb=2048 \
  -print_final_stats=1 -artifact_prefix="$work/" "$@" "$work/corpus" "$seeds"
