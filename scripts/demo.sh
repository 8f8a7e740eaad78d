#!/usr/bin/env bash
# Opens the viewer on the demo grid (examples/demo.json) with two live flows beside the test cards:
# gridlume-testsrc publishes 1920x1080 at 50/1 with motion and 1280x720 at 60000/1001 into a private
# domain under /dev/shm, shown in slots 3 and 4. Stopping the demo stops the sources and removes
# the domain.
# With a display it runs until the window is closed (or Ctrl-C). Without one (neither DISPLAY nor
# WAYLAND_DISPLAY) it runs under a private Xvfb until both flows are on screen, saves a screenshot
# next to the build and prints its path.
set -euo pipefail

build_dir="${1:-build}"
repo_dir="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build_dir="$(cd "$build_dir" && pwd)"
config="$repo_dir/examples/demo.json"

for program in gridlume gridlume-testsrc; do
    if [[ ! -x "$build_dir/$program" ]]; then
        echo "demo: $build_dir/$program not found; build first" >&2
        exit 1
    fi
done

work="$(mktemp -d)"
domain="$(mktemp -d /dev/shm/gridlume-demo-XXXXXX)"
source_pids=()
xvfb_pid=""
viewer_pid=""
cleanup() {
    [[ -n "$viewer_pid" ]] && kill "$viewer_pid" 2>/dev/null || true
    for pid in "${source_pids[@]}"; do
        kill "$pid" 2>/dev/null || true
    done
    [[ -n "$xvfb_pid" ]] && kill "$xvfb_pid" 2>/dev/null || true
    wait 2>/dev/null || true
    rm -rf "$domain" "$work"
}
trap cleanup EXIT
trap 'exit 130' INT
trap 'exit 143' TERM

wait_for() { # <seconds> <test command...>
    local deadline=$((SECONDS + $1)); shift
    until "$@"; do
        (( SECONDS < deadline )) || return 1
        sleep 0.1
    done
}

flow_1080="$(cat /proc/sys/kernel/random/uuid)"
flow_720="$(cat /proc/sys/kernel/random/uuid)"
"$build_dir/gridlume-testsrc" --domain "$domain" --flow "$flow_1080" --size 1920x1080 --rate 50/1 \
    --pattern motion --name "Demo 1080p50" >"$work/source-1080.log" 2>&1 &
source_pids+=($!)
"$build_dir/gridlume-testsrc" --domain "$domain" --flow "$flow_720" --size 1280x720 --rate 60000/1001 \
    --name "Demo 720p59.94" >"$work/source-720.log" 2>&1 &
source_pids+=($!)

viewer_args=(--config "$config" --domain 2 "$domain" --flow 2 "$flow_1080" --domain 3 "$domain" --flow 3 "$flow_720")

cd "$work"
if [[ -n "${DISPLAY:-}" || -n "${WAYLAND_DISPLAY:-}" ]]; then
    # In the foreground so Ctrl-C reaches the viewer; the sources are stopped on the way out.
    status=0
    "$build_dir/gridlume" "${viewer_args[@]}" || status=$?
    exit "$status"
fi

for tool in Xvfb import; do
    command -v "$tool" >/dev/null || { echo "demo: no display and $tool is not installed" >&2; exit 1; }
done

# Xvfb picks a free display number and writes it to the fd we give it; -noreset keeps it from
# resetting (and dropping a client still connecting) whenever its last client leaves.
Xvfb -displayfd 3 -screen 0 1280x720x24 -nolisten tcp -noreset 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
wait_for 10 test -s "$work/display" || { echo "demo: Xvfb did not start" >&2; cat "$work/xvfb.log" >&2; exit 1; }
export DISPLAY=":$(head -n1 "$work/display")"

"$build_dir/gridlume" "${viewer_args[@]}" >"$work/stdout" 2>"$work/stderr" &
viewer_pid=$!
live_flows() { [[ "$(grep -c ' v210 decode ' "$work/stdout")" -ge 2 ]]; }
if ! wait_for 60 live_flows; then
    echo "demo: the live flows did not reach the screen" >&2
    cat "$work/stdout" "$work/stderr" "$work"/source-*.log >&2
    exit 1
fi
sleep 1 # let a few decoded frames reach the screen

shot="$build_dir/demo-screenshot.png"
import -window root "$shot"
kill -INT "$viewer_pid"
status=0
wait "$viewer_pid" || status=$?
viewer_pid=""
cat "$work/stdout"
echo "Screenshot: $shot"
exit "$status"
