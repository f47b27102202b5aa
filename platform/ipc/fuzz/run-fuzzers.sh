#!/usr/bin/env bash
# Builds the IPC fuzz targets with clang and libFuzzer in a build directory of
# their own and runs each for a bounded time, starting from generated seeds.
# Exits non-zero when a target finds a crash, a leak or a time-out; the
# offending input is kept under <build dir>/fuzz-artifacts/.
#
# Usage: platform/ipc/fuzz/run-fuzzers.sh [seconds per target]   (default 20,
#        or ZELK_FUZZ_SECONDS); build directory: ZELK_FUZZ_BUILD_DIR
#        (default <root>/build-fuzz).
set -euo pipefail
ROOT=$(cd "$(dirname "$0")/../../.." && pwd)
BUILD=${ZELK_FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
SECONDS_PER_TARGET=${1:-${ZELK_FUZZ_SECONDS:-20}}

(cd "$ROOT" && cmake --preset fuzz -B "$BUILD" >/dev/null)
cmake --build "$BUILD" --target fuzz_ipc_frames fuzz_xpc_archive fuzz_xpc_seeds

IPC_FUZZ="$BUILD/platform/ipc/fuzz"
XPC_FUZZ="$BUILD/ZelkXPCDataStructures/fuzz"
CORPUS=$(mktemp -d "${TMPDIR:-/tmp}/zelk-fuzz-corpus.XXXXXX")
trap 'rm -rf "$CORPUS"' EXIT
ARTIFACTS="$BUILD/fuzz-artifacts"
mkdir -p "$ARTIFACTS"
"$XPC_FUZZ/fuzz_xpc_seeds" "$CORPUS/frames" "$CORPUS/archive"

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
status=0
for target in "$IPC_FUZZ/fuzz_ipc_frames frames" "$XPC_FUZZ/fuzz_xpc_archive archive"; do
  read -r program corpus <<<"$target"
  echo "== $(basename "$program") for ${SECONDS_PER_TARGET}s"
  if ! "$program" "$CORPUS/$corpus" \
      -max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
      -artifact_prefix="$ARTIFACTS/$corpus-" -print_final_stats=1; then
    echo "$(basename "$program") FAILED; input kept in $ARTIFACTS" >&2
    status=1
  fi
done
exit $status
