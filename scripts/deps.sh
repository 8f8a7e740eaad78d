#!/usr/bin/env bash
# Installs and builds everything Gridlume needs on a Debian 12 machine.
#
# 1. Debian packages (compiler, GoogleTest, Vulkan loader and lavapipe, glslc, Xvfb, weston, ...).
# 2. SDL3 and Dear ImGui 1.92, which Debian 12 does not ship as binaries: their Debian source
#    packages are fetched with `apt-get source` through a private apt configuration (the machine's
#    own sources and package lists stay untouched, signatures are checked), SDL3 is built into a
#    local prefix and Dear ImGui's sources are unpacked for our CMake to compile.
#
# Everything built lands in $GRIDLUME_DEPS_DIR (default ~/.cache/gridlume-deps), outside the clone,
# so fresh clones reuse it. The script is idempotent; run it as often as you like.
set -euo pipefail

SDL3_VERSION=3.2.10
SDL3_SUITE=trixie
IMGUI_VERSION=1.92.2b
IMGUI_SUITE=sid

ROOT=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
DEPS_DIR=${GRIDLUME_DEPS_DIR:-${XDG_CACHE_HOME:-$HOME/.cache}/gridlume-deps}
say() { echo "[deps] $*"; }
die() { echo "[deps] error: $*" >&2; exit 1; }

PACKAGES=(
  build-essential cmake ninja-build pkg-config dpkg-dev git python3 procps
  libgtest-dev libgmock-dev libhwy-dev
  libvulkan-dev mesa-vulkan-drivers vulkan-tools glslc vulkan-validationlayers spirv-tools
  xvfb xauth xdotool imagemagick x11-utils
  weston libdecor-0-plugin-1-cairo
  fonts-dejavu-core
  clang libclang-rt-14-dev
  libx11-dev libxext-dev libxcursor-dev libxi-dev libxrandr-dev libxss-dev libxfixes-dev
  libxkbcommon-dev libwayland-dev wayland-protocols libdecor-0-dev libegl-dev libgl-dev
  libxtst-dev libdrm-dev libgbm-dev libpulse-dev libasound2-dev libudev-dev libdbus-1-dev
  libibus-1.0-dev libusb-1.0-0-dev
  gstreamer1.0-tools gstreamer1.0-plugins-base gstreamer1.0-plugins-good iproute2
  libavformat-dev libavcodec-dev libavutil-dev libswscale-dev libavfilter-dev ffmpeg
  libboost-dev libturbojpeg0-dev curl chromium
  libebur128-dev
)

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"
  elif command -v sudo >/dev/null 2>&1; then sudo "$@"
  else die "installing packages needs root or sudo: $*"; fi
}

install_packages() {
  local missing=()
  for p in "${PACKAGES[@]}"; do
    dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
  done
  if [ ${#missing[@]} -eq 0 ]; then say "Debian packages: all present"; return; fi
  say "Debian packages: installing ${missing[*]}"
  as_root env DEBIAN_FRONTEND=noninteractive apt-get update -q
  as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
}

# The Debian mirror this machine already uses, read from its own apt configuration.
debian_mirror() {
  local uri=""
  if [ -f /etc/apt/sources.list ]; then
    uri=$(awk '$1=="deb" && $0 !~ /security/ { for (i=2;i<=NF;i++) if ($i ~ /^(https?|file):/) { print $i; exit } }' /etc/apt/sources.list)
  fi
  if [ -z "$uri" ]; then
    for f in /etc/apt/sources.list.d/*.sources; do
      [ -f "$f" ] || continue
      uri=$(awk 'tolower($1)=="uris:" && $0 !~ /security/ && $0 ~ /debian/ { print $2; exit }' "$f")
      [ -n "$uri" ] && break
    done
  fi
  [ -n "$uri" ] || die "no Debian mirror found in /etc/apt/sources.list or /etc/apt/sources.list.d/*.sources"
  echo "${uri%/}"
}

APT_DIR="$DEPS_DIR/apt"
APT_OPTS=()
private_apt() { apt-get "${APT_OPTS[@]}" "$@"; }
private_apt_cache() { apt-cache "${APT_OPTS[@]}" "$@"; }
# Acquire::Check-Valid-Until=false: a pinned or snapshot mirror serves Release files whose
# Valid-Until date has passed, which would otherwise stop the fetch. It only lifts that expiry check:
# the Release file's signature is still verified against the Debian archive keyring (signed-by
# below) and every index and source file against the hashes it lists, so nothing unsigned or
# altered gets through.
set_apt_opts() {
  APT_OPTS=(-o Dir::Etc::SourceList="$APT_DIR/sources.list" -o Dir::Etc::SourceParts="$APT_DIR/sources.list.d" \
    -o Dir::State="$APT_DIR/state" -o Dir::Cache="$APT_DIR/cache" \
    -o Dir::State::status=/var/lib/dpkg/status -o Debug::NoLocking=1 -o APT::Sandbox::User="$(id -un)" \
    -o Acquire::Check-Valid-Until=false)
}

setup_private_apt() {
  local mirror keyring
  mirror=$(debian_mirror)
  keyring=/usr/share/keyrings/debian-archive-keyring.gpg
  [ -f "$keyring" ] || die "Debian archive keyring missing ($keyring)"
  set_apt_opts
  mkdir -p "$APT_DIR/sources.list.d" "$APT_DIR/state/lists/partial" "$APT_DIR/cache/archives/partial"
  printf 'deb-src [signed-by=%s] %s %s main\ndeb-src [signed-by=%s] %s %s main\n' \
    "$keyring" "$mirror" "$SDL3_SUITE" "$keyring" "$mirror" "$IMGUI_SUITE" >"$APT_DIR/sources.list"
  say "source packages from $mirror ($SDL3_SUITE, $IMGUI_SUITE), private apt state in $APT_DIR"
  private_apt update -q >/dev/null || die "apt-get update of the source suites failed"
}

# Picks the wanted version if the archive has it, else the newest of the same series.
pick_version() {
  local pkg=$1 want=$2 series=$3 versions
  versions=$(private_apt_cache showsrc "$pkg" 2>/dev/null | awk '/^Version:/ {print $2}' | sort -V -r)
  [ -n "$versions" ] || die "source package $pkg not found in the archive"
  if echo "$versions" | grep -q "^${want}"; then echo "$versions" | grep "^${want}" | head -n1; return; fi
  local alt
  alt=$(echo "$versions" | grep "^${series}" | head -n1 || true)
  [ -n "$alt" ] || die "no $pkg version of the $series series in the archive (found: $(echo $versions))"
  echo "[deps] $pkg $want is gone from the archive; using $alt instead" >&2
  echo "$alt"
}

fetch_source() { # pkg version destdir
  local pkg=$1 ver=$2 dest=$3 tmp
  tmp=$(mktemp -d "$DEPS_DIR/.fetch.XXXXXX")
  say "fetching source package $pkg=$ver"
  (cd "$tmp" && private_apt source -q "$pkg=$ver" >/dev/null) || { rm -rf "$tmp"; die "apt-get source $pkg=$ver failed"; }
  local dir
  dir=$(find "$tmp" -mindepth 1 -maxdepth 1 -type d | head -n1)
  [ -n "$dir" ] || { rm -rf "$tmp"; die "unpacking $pkg failed"; }
  rm -rf "$dest"; mkdir -p "$(dirname "$dest")"; mv "$dir" "$dest"; rm -rf "$tmp"
}

system_sdl3() { pkg-config --exists sdl3 2>/dev/null || [ -f /usr/lib/x86_64-linux-gnu/cmake/SDL3/SDL3Config.cmake ] || [ -f /usr/lib/cmake/SDL3/SDL3Config.cmake ]; }
system_imgui() { [ -f /usr/include/imgui/imgui.h ] && [ -f /usr/include/imgui/backends/imgui_impl_sdl3.cpp ]; }

build_sdl3() {
  if system_sdl3; then say "SDL3: using the system's"; return; fi
  local ver base
  if [ -f "$DEPS_DIR/sdl3.done" ]; then say "SDL3: cached in $(cat "$DEPS_DIR/sdl3.done")"; return; fi
  ver=$(pick_version libsdl3 "$SDL3_VERSION" 3.2.)
  base="$DEPS_DIR/sdl3-${ver%%+*}"
  fetch_source libsdl3 "$ver" "$base/src"
  say "building SDL3 $ver (a minute or two)"
  cmake -S "$base/src" -B "$base/build" -G Ninja -DCMAKE_BUILD_TYPE=Release -DCMAKE_INSTALL_PREFIX="$base/prefix" \
    -DSDL_TESTS=OFF -DSDL_EXAMPLES=OFF -DSDL_INSTALL_TESTS=OFF -DSDL_STATIC=OFF >"$base/configure.log" 2>&1 \
    || die "configuring SDL3 failed, see $base/configure.log"
  cmake --build "$base/build" >"$base/build.log" 2>&1 || die "building SDL3 failed, see $base/build.log"
  cmake --install "$base/build" >"$base/install.log" 2>&1 || die "installing SDL3 failed, see $base/install.log"
  rm -rf "$base/build"
  echo "$base/prefix" >"$DEPS_DIR/sdl3.done"
  say "SDL3 installed in $base/prefix"
}

fetch_imgui() {
  if system_imgui; then say "Dear ImGui: using the system's"; return; fi
  if [ -f "$DEPS_DIR/imgui.done" ]; then say "Dear ImGui: cached in $(cat "$DEPS_DIR/imgui.done")"; return; fi
  local ver base
  ver=$(pick_version imgui "$IMGUI_VERSION" 1.92)
  base="$DEPS_DIR/imgui-${ver%%+*}"
  fetch_source imgui "$ver" "$base/src"
  [ -f "$base/src/imgui.h" ] && [ -f "$base/src/backends/imgui_impl_vulkan.cpp" ] || die "Dear ImGui source tree looks incomplete in $base/src"
  echo "$base/src" >"$DEPS_DIR/imgui.done"
  say "Dear ImGui sources in $base/src"
}

# The control page's browser test drives Debian's chromium with playwright-core (no browser of its
# own is downloaded); without Node.js the test says so and skips.
page_test_driver() {
  local page="$ROOT/tests/e2e/page"
  [ -f "$page/package-lock.json" ] || return 0
  if ! command -v npm >/dev/null 2>&1; then say "npm not found: the control page's browser test will skip"; return 0; fi
  if [ -f "$page/node_modules/.package-lock.json" ] && cmp -s "$page/package-lock.json" "$page/node_modules/.gridlume-lock"; then
    return 0
  fi
  say "page test driver: npm ci in tests/e2e/page"
  if (cd "$page" && npm ci --no-audit --no-fund --ignore-scripts >/dev/null 2>&1); then
    cp "$page/package-lock.json" "$page/node_modules/.gridlume-lock"
  else
    say "npm ci failed: the control page's browser test will skip"
  fi
}

main() {
  mkdir -p "$DEPS_DIR"
  install_packages
  if ! system_sdl3 || ! system_imgui; then
    if [ ! -f "$DEPS_DIR/sdl3.done" ] || [ ! -f "$DEPS_DIR/imgui.done" ]; then setup_private_apt; fi
  fi
  build_sdl3
  fetch_imgui
  page_test_driver
  # One file our CMake reads to find what was built here.
  {
    echo "# written by scripts/deps.sh"
    [ -f "$DEPS_DIR/sdl3.done" ] && echo "set(GRIDLUME_SDL3_PREFIX \"$(cat "$DEPS_DIR/sdl3.done")\")"
    [ -f "$DEPS_DIR/imgui.done" ] && echo "set(GRIDLUME_IMGUI_DIR \"$(cat "$DEPS_DIR/imgui.done")\")"
  } >"$DEPS_DIR/deps.cmake"
  say "ready ($DEPS_DIR/deps.cmake)"
}
main "$@"
