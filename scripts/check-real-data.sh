#!/usr/bin/env bash
# Exports every real source of the real-data folder with a build's export_bench (build/sanitize
# unless one is named) through the folder's check.sh, which counts the items an independent reader
# finds in the output against what each source holds. The folder is ../shared/real beside the
# repository (as CI lays it out) unless MAILCONV_REAL_DATA names another. Fails when the folder is
# missing, when a source falls short, and when a sanitizer reports anything on the way.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/sanitize}
real=${MAILCONV_REAL_DATA:-$PWD/../shared/real}
if [[ ! -f $real/check.sh ]]; then
  echo "check-real-data.sh: no real data at $real (its check.sh is missing); set MAILCONV_REAL_DATA to the folder" >&2
  exit 1
fi
exporter=$PWD/$build/bench/export_bench
if [[ ! -x $exporter ]]; then
  echo "check-real-data.sh: $exporter is missing: configure $build with -DMAILCONV_BUILD_BENCHMARKS=ON" >&2
  exit 1
fi

reports=$(mktemp -d)
trap 'rm -rf "$reports"' EXIT
# The sanitizers write what they find into files of their own here: check.sh keeps no output of
# the exports.
export ASAN_OPTIONS="${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}:log_path=$reports/sanitizer"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}:log_path=$reports/sanitizer"
status=0
bash "$real/check.sh" "$exporter" || status=$?
shopt -s nullglob
found=("$reports"/sanitizer*)
if ((${#found[@]} > 0)); then
  cat "${found[@]}" >&2
  echo "check-real-data.sh: a sanitizer reported a fault while the real data was exported" >&2
  exit 1
fi
if ((status != 0)); then
  echo "check-real-data.sh: $real/check.sh failed (status $status): real data is not exported whole" >&2
  exit 1
fi
echo "check-real-data.sh: every real source exported whole"
