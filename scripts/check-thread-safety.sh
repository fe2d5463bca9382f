#!/usr/bin/env bash
# Clang's thread-safety analysis over the libraries of Common, engine and pst: each of their source
# files is compiled with -fsyntax-only -Wthread-safety -Werror=thread-safety (no code is made, so
# the pass takes a few minutes), and a field GUARDED_BY a mutex or a thread role that is used
# without it fails the run. The rules the annotations state are in Common/CommonLib/ThreadAnnotations.h
# and docs/threads.md.
#
# MAILCONV_JOBS is the number of files checked at once (4 unless set); MAILCONV_CLANG_CXX names
# the compiler (clang++ unless set).
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

cxx=${MAILCONV_CLANG_CXX:-clang++}
cc=${cxx/clang++/clang}
build=build/thread-safety
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DCMAKE_CXX_COMPILER="$cxx" -DCMAKE_C_COMPILER="$cc" \
  -DCMAKE_EXPORT_COMPILE_COMMANDS=ON -DMAILCONV_BUILD_TESTS=OFF -DMAILCONV_BUILD_BENCHMARKS=OFF >/dev/null

python3 - "$build/compile_commands.json" "$PWD" "${MAILCONV_JOBS:-4}" <<'PY'
import concurrent.futures, json, os, shlex, subprocess, sys

commands, root, jobs = sys.argv[1], sys.argv[2], int(sys.argv[3])
checked = []
for entry in json.load(open(commands)):
    path = os.path.realpath(entry["file"])
    relative = os.path.relpath(path, root)
    if not relative.startswith(("Common/", "engine/", "pst/")) or not relative.endswith(".cpp"):
        continue
    arguments = entry["arguments"] if "arguments" in entry else shlex.split(entry["command"])
    while arguments and os.path.basename(arguments[0]) in ("ccache", "sccache"):
        arguments = arguments[1:]
    kept = []
    skip = False
    for argument in arguments:
        if skip:
            skip = False
            continue
        if argument == "-o":
            skip = True
            continue
        if argument == "-c":
            continue
        kept.append(argument)
    kept[1:1] = ["-fsyntax-only", "-Wno-everything", "-Wthread-safety", "-Werror=thread-safety"]
    checked.append((relative, kept, entry["directory"]))

def check(item):
    relative, arguments, directory = item
    done = subprocess.run(arguments, cwd=directory, capture_output=True, text=True)
    return relative, done.returncode, done.stdout + done.stderr

failed = 0
with concurrent.futures.ThreadPoolExecutor(max_workers=jobs) as pool:
    for relative, code, output in pool.map(check, sorted(checked)):
        if code != 0:
            failed += 1
            sys.stdout.write(output)
print(f"check-thread-safety.sh: {len(checked)} files checked, {failed} failed")
sys.exit(1 if failed or not checked else 0)
PY
