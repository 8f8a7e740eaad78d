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

# Libraries that are loaded at run time (the Vulkan driver, the X11 and D-Bus libraries SDL loads)
# are unloaded again before the leak check runs, and a leak inside an unloaded library has no module
# name that a suppression could match: it shows up as "<unknown module>", indistinguishable from our
# own. A preloaded dlclose that does nothing keeps them mapped, so their allocations stay reachable
# or carry their library's name. verify_asan_link_order=0 lets that shim precede the ASan runtime; it
# calls nothing and allocates nothing.
KEEP_LOADED="$BUILD/keep-loaded.so"
if [ ! -f "$KEEP_LOADED" ] || [ "$0" -nt "$KEEP_LOADED" ]; then
  printf 'int dlclose(void* handle) { (void)handle; return 0; }\n' >"$BUILD/keep-loaded.c"
  cc -shared -fPIC -O2 -o "$KEEP_LOADED" "$BUILD/keep-loaded.c"
fi
export LD_PRELOAD="$KEEP_LOADED${LD_PRELOAD:+ $LD_PRELOAD}"

# halt_on_error makes every report end the process with a failure status that ctest sees;
# the programs under test inherit these settings, also the viewer started by the window tests.
export ASAN_OPTIONS="detect_leaks=1:halt_on_error=1:strict_init_order=1:check_initialization_order=1:verify_asan_link_order=0"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"
export LSAN_OPTIONS="suppressions=$ROOT/scripts/lsan.supp:print_suppressions=0"

say "running the tests"
cd "$BUILD"
# shellcheck disable=SC2086
ctest --output-on-failure -j "$JOBS" --timeout 1200 ${ASAN_TEST_ARGS:-}
