#!/usr/bin/env bash
# Builds the whole project (viewer, unit, GPU and window tests) with AddressSanitizer and
# UndefinedBehaviorSanitizer in build-asan and runs every test under them, leak checking on.
#
#   ASAN_BUILD_DIR  build directory (default: build-asan next to this checkout's sources)
#   ASAN_JOBS       parallel build and test jobs (default 2)
#   ASAN_TEST_ARGS  extra ctest arguments, e.g. "-L unit" or "-R Config"
#
# Only leaks inside third-party libraries (Mesa's lavapipe, the Vulkan loader, SDL, X11, D-Bus, ...)
# are suppressed, through scripts/lsan.supp; a leak, an invalid access or undefined behaviour in our
# own code fails the test that hit it.
set -euo pipefail

ROOT=$(cd "$(dirname "$0")/.." && pwd)
BUILD=${ASAN_BUILD_DIR:-$ROOT/build-asan}
JOBS=${ASAN_JOBS:-2}

say() { echo "[test-asan] $*"; }

say "configuring $BUILD"
cmake -S "$ROOT" -B "$BUILD" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DGRIDLUME_SANITIZE=ON >/dev/null
say "building"
cmake --build "$BUILD" -j "$JOBS"

# halt_on_error makes every report end the process with a failure status that ctest sees;
# the programs under test inherit these settings, also the viewer started by the window tests.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_init_order=1:check_initialization_order=1"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"

say "running the tests"
cd "$BUILD"
# shellcheck disable=SC2086
ctest --output-on-failure -j "$JOBS" --timeout 1200 ${ASAN_TEST_ARGS:-}
