#!/usr/bin/env bash
# Builds the libFuzzer targets of fuzz/ with clang and runs each for FUZZ_SECONDS, one after the other.
#
#   FUZZ_SECONDS  seconds per target: 600 by default, 30 when CI=true
#   FUZZ_TARGETS  space-separated subset of the targets (default: every target the build lists)
#   FUZZ_BUILD_DIR  build directory (default: build-fuzz next to this checkout's sources)
#
# Each target starts from a copy of its seed corpus fuzz/corpus/<name>/ (the target's name without
# fuzz_) inside the build directory, so what the run discovers never lands in the repository. A
# finding (crash, sanitizer report, leak, timeout, out-of-memory) leaves its input in
# <build>/fuzz-artifacts/<target>/ and makes the script fail once every target has run. Logs go to
# <build>/fuzz-logs/<target>.log; the last lines printed per target are the executions per second
# and the coverage it reached.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${FUZZ_BUILD_DIR:-$ROOT/build-fuzz}
if [ "${CI:-}" = "true" ]; then
  SECONDS_PER_TARGET=${FUZZ_SECONDS:-30}
else
  SECONDS_PER_TARGET=${FUZZ_SECONDS:-600}
fi
JOBS=${FUZZ_BUILD_JOBS:-2}

say() { echo "[fuzz] $*"; }

say "configuring $BUILD"
CC=clang CXX=clang++ cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DGRIDLUME_FUZZ=ON -DGRIDLUME_BUILD_VIEWER=OFF -DGRIDLUME_BUILD_TESTS=OFF >/dev/null
say "building"
cmake --build "$BUILD" --target gridlume_fuzzers -j "$JOBS"

if [ -n "${FUZZ_TARGETS:-}" ]; then
  read -r -a targets <<<"$FUZZ_TARGETS"
else
  mapfile -t targets < <(grep -v '^$' "$BUILD/fuzz/targets.txt")
fi

failed=()
summary=()
for target in "${targets[@]}"; do
  program="$BUILD/fuzz/$target"
  [ -x "$program" ] || { say "no such target: $target"; failed+=("$target"); continue; }
  corpus="$BUILD/fuzz-corpus/$target"
  artifacts="$BUILD/fuzz-artifacts/$target"
  log="$BUILD/fuzz-logs/$target.log"
  rm -rf "$corpus"
  mkdir -p "$corpus" "$artifacts" "$(dirname "$log")"
  # Seed corpora are named after the target without its fuzz_ prefix.
  if [ -d "$ROOT/fuzz/corpus/${target#fuzz_}" ]; then
    cp -R "$ROOT/fuzz/corpus/${target#fuzz_}/." "$corpus/"
  fi
  options=(-max_total_time="$SECONDS_PER_TARGET" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
           -artifact_prefix="$artifacts/")
  if [ -f "$ROOT/fuzz/dict/$target.dict" ]; then
    options+=(-dict="$ROOT/fuzz/dict/$target.dict")
  fi
  say "$target: ${SECONDS_PER_TARGET}s"
  # One process: the machine's cores are shared, and -jobs would hide the output in fuzz-N.log files.
  if "$program" "${options[@]}" "$corpus" >"$log" 2>&1; then
    status=ok
  else
    status=FINDING
    failed+=("$target")
    tail -n 60 "$log" >&2
  fi
  last=$(grep -E '^#[0-9]+' "$log" | tail -n 1 || true)
  rate=$(grep -E '^stat::average_exec_per_sec' "$log" | awk '{print $2}' || true)
  line="$target: $status, ${rate:-?} exec/s, ${last:-no progress line}"
  say "$line"
  summary+=("$line")
done

say "summary"
for line in "${summary[@]}"; do
  say "  $line"
done
if [ ${#failed[@]} -gt 0 ]; then
  say "findings or failures in: ${failed[*]} (inputs in $BUILD/fuzz-artifacts/)"
  exit 1
fi
