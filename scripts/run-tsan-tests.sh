#!/usr/bin/env bash
# Installs what is missing, builds the PST library, the export driver and the sources with
# ThreadSanitizer, and runs the threaded tests: those of the node database, the lists and tables,
# the messaging layer, the export loop and the PST store (among them the mbox and EML exports),
# one export end to end of each other source kind (Apple Mail, Thunderbird), whose messages are
# parsed and prepared on the read-ahead's threads (and, for the Apple Mail folder layouts, whose
# folders are begun ahead on threads of their own), the synchronisations of a Thunderbird
# summary large enough to be read on a thread of its own while its rows are recorded (whole,
# failing on either side, cancelled), the opening of a profile whose folders are counted on a
# thread beside the one that builds its tree, and Mork files read on several threads at once.
# Any report fails the run.
#
# MAILCONV_JOBS is the number of compile and test jobs run at once (4 unless set; the machine's
# other users keep the rest of its cores); MAILCONV_BUILD_JOBS, when set, is the compile jobs'.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/install-deps.sh

jobs=${MAILCONV_JOBS:-4}
build=build/tsan
tests=(pst_ndb_tests pst_ltp_tests pst_messaging_tests engine_pst_tests)
# The test programs of the other sources, of which only the whole exports and the large
# synchronisations run.
sources=(engine_applemail_tests engine_thunderbird_tests mork_tests)
exports='^(AppleMailExportTest\.(EnvelopeIndexLayout|FirstFolderLayout|SecondFolderLayout)'
exports+='|TBExportTest\.AProfileAsCurrentClientsWriteIt'
exports+='|TBMorkFolderTest\.TheRowsAFirstSynchronisationRecordsAreTheRowsReadBack|TBLargeSynchronisationTest\..*'
exports+='|PrepareFoldersTest\.EveryFolderIsCountedWhenTheTreeIsOpen|MorkDBTest\.DatabasesAreOpenedAndReadOnSeveralThreadsAtOnce)$'
expected=10
cmake -S . -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DMAILCONV_TSAN=ON -DMAILCONV_BUILD_TESTS=ON
cmake --build "$build" --target "${tests[@]}" "${sources[@]}" -- -j "${MAILCONV_BUILD_JOBS:-$jobs}"

# GLib's slice allocator hands memory from thread to thread out of sight of ThreadSanitizer, which
# then takes reuse of a freed GMime object's memory for a race; plain malloc it can follow.
export G_SLICE=always-malloc
export TSAN_OPTIONS=${TSAN_OPTIONS:-halt_on_error=1:second_deadlock_stack=1:suppressions=$PWD/scripts/tsan-suppressions.txt}
labels=$(IFS='|'; echo "${tests[*]}")
ctest --test-dir "$build" --output-on-failure -j "$jobs" -L "^(${labels})\$"
# Every one must be found: a renamed test would otherwise drop out unseen.
found=$(ctest --test-dir "$build" -N -R "$exports" | sed -n 's/^Total Tests: //p')
if [ "${found:-0}" -lt "$expected" ]; then
  echo "run-tsan-tests.sh: the Apple Mail and Thunderbird exports and synchronisations are not all among the tests" >&2
  exit 1
fi
ctest --test-dir "$build" --output-on-failure -j "$jobs" -R "$exports"
