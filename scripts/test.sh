#!/usr/bin/env bash
# Sets everything up and runs every test of the project:
#   1. the normal build's tests,
#   2. the AddressSanitizer + UndefinedBehaviorSanitizer build's tests,
#   3. the ThreadSanitizer build's tests of code where threads meet,
#   4. each libFuzzer target for a short fixed time (FUZZ_SECONDS, default 20),
#   5. the Windows build's tests under Wine (the windows preset), timed.
# Stops at the first failure with a non-zero exit.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh default asan tsan fuzz windows
jobs=$(nproc)
# intercept_tls_get_addr=0: the sanitizer runtime of Debian 12's GCC keeps a
# table of the dynamic TLS blocks of every thread, and in a program that
# loads the component with dlopen (lmvod-download) an entry of the main
# thread can be stale at exit, so that the leak check's tracer crashes
# reading it ("Tracer caught signal 11") after a run that was otherwise
# clean. Without the table the leak check still scans every thread's stack
# and static TLS block (where the C library places the component's small
# thread-local data, also when it is loaded with dlopen).
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:intercept_tls_get_addr=0}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
# The tsan test preset sets TSAN_OPTIONS itself (halt on the first report, and
# the suppressions of tests/tsan.supp); a TSAN_OPTIONS in this script's
# environment is added after the preset's options.
for preset in default asan tsan; do
  echo "test: running the '$preset' build's tests"
  ctest --preset "$preset" -j "$jobs"
done
scripts/run-fuzz.sh "${FUZZ_SECONDS:-20}"
echo "test: running the 'windows' build's tests under Wine"
windows_start=$(date +%s)
ctest --preset windows
echo "test: the 'windows' stage took $(( $(date +%s) - windows_start )) s"
echo "test: all passed"
