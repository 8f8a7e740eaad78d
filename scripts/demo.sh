#!/usr/bin/env bash
# Opens the viewer on the demo grid of test sources (examples/demo.json).
# With a display it runs until the window is closed. Without one (neither DISPLAY nor WAYLAND_DISPLAY)
# it runs under a private Xvfb for a few seconds, saves a screenshot next to the build and prints its
# path. The viewer runs from the build directory so that ../shaders/bin/ resolves.
set -euo pipefail

build_dir="${1:-build}"
repo_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$(cd "$build_dir" && pwd)"
config="$repo_dir/examples/demo.json"

if [[ ! -x "$build_dir/gridlume" ]]; then
    echo "demo: $build_dir/gridlume not found; build first" >&2
    exit 1
fi

cd "$build_dir"
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    exec ./gridlume --config "$config"
fi

for tool in Xvfb import; do
    command -v "$tool" >/dev/null || { echo "demo: no display and $tool is not installed" >&2; exit 1; }
done

work="$(mktemp -d)"
xvfb_pid=""
viewer_pid=""
cleanup() {
    [[ -n "$viewer_pid" ]] && kill "$viewer_pid" 2>/dev/null || true
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$work"
}
trap cleanup EXIT

# Xvfb picks a free display number and writes it to the fd we give it.
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for() { # <seconds> <test command...>
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do
        (( SECONDS < deadline )) || return 1
        sleep 0.1
    done
}
wait_for 10 test -s "$work/display" || { echo "demo: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

./gridlume --config "$config" >"$work/stdout" 2>"$work/stderr" &
viewer_pid=$!
if ! wait_for 60 grep -q "^Swapchain created" "$work/stdout"; then
    echo "demo: the viewer did not open its window" >&2
    cat "$work/stdout" "$work/stderr" >&2
    exit 1
fi
sleep 3 # let a few frames reach the screen

shot="$build_dir/demo-screenshot.png"
import -window root "$shot"
kill -INT "$viewer_pid"
status=0
wait "$viewer_pid" || status=$?
viewer_pid=""
cat "$work/stdout"
echo "Screenshot: $shot"
exit "$status"
