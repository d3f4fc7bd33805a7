#!/usr/bin/env bash
# Installs everything the build and the tests need on a fresh Debian 12 machine.
# Idempotent: a second run skips what is already in place. Run as root (or with sudo available).
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)
deps=${TAVRIN_DEPS_DIR:-$root/.deps}
sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

packages=(
  # toolchain
  build-essential cmake ninja-build ccache mold pkg-config git
  # the sanitizer and fuzz builds: clang with libFuzzer and the sanitizer runtimes
  clang-14 libclang-rt-14-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # player: drawing, text, codecs, fonts
  libcairo2-dev libpango1.0-dev libharfbuzz-dev libfribidi-dev libfreetype-dev libfontconfig-dev
  libpng-dev libdeflate-dev libjpeg62-turbo-dev libwebp-dev fonts-dejavu-core
  # tests: peers of the path-data reader, paragraph shaping and image filters, fonts for paragraph tests
  python3-svgelements libharfbuzz-bin python3-fonttools librsvg2-bin webp
  # tests: independent readers of exported PNG and WAV files
  python3-pil python3-numpy pngcheck
  # tests: an independent reader of the frame sinks' shared memory; the updater's TLS server
  python3
  # tests: update packages signed by the minisign tool
  minisign
  # player: audio
  libsoundtouch-dev libkissfft-dev musl-dev libasound2-dev libpulse-dev
  # player: windows and input
  libx11-dev libx11-xcb-dev libxcb1-dev libxcb-present-dev libxcb-randr0-dev libxcb-cursor-dev
  libxcb-xkb-dev libxkbcommon-dev libxkbcommon-x11-dev
  # libnode's runtime needs (libnode itself is unpacked below)
  libuv1-dev libssl-dev libc-ares2 libicu72 libnghttp2-14 libbrotli1 zlib1g
  # shell
  libgtk-3-dev libwebkit2gtk-4.1-dev libsoup-3.0-dev libasio-dev nlohmann-json3-dev
  libcurl4-openssl-dev libavahi-core-dev librtmidi-dev libbrotli-dev libv4l-dev libsodium-dev
  libvulkan-dev libegl-dev libgl-dev libgbm-dev libpipewire-0.3-dev
  # tests: virtual display, software GPU, private D-Bus
  xvfb xauth dbus dbus-x11 libgl1-mesa-dri libegl-mesa0 libgles2 mesa-vulkan-drivers
  # tests: a window manager on a private Xvfb (minimizing), xrandr to read its displays
  openbox x11-xserver-utils
  # tests: an X server with two RandR outputs (Xvnc makes one for each screen its viewer asks for)
  tigervnc-standalone-server
  # tests: a mock RealtimeKit on the private bus
  python3-dbusmock
  # tests: liblo's OSC tools and zeroconf's mDNS stack as independent peers; ip for the private network
  # namespaces of multicast
  liblo-tools iproute2 python3-zeroconf
  # deep links through xdg-mime, the clipboard read back, gdbus calls on the private bus
  xdg-utils xclip libglib2.0-bin
  # tests: an independent media-player client on the private bus
  playerctl
  # tests: a private PipeWire with its PulseAudio server, and its peers (pactl, pacat, parec, pw-cli)
  pipewire pipewire-bin wireplumber pipewire-pulse pulseaudio-utils
  # tests: an independent video producer for the screen stream (GStreamer's pipewiresink)
  gstreamer1.0-pipewire gstreamer1.0-tools
  # bench: GStreamer's GL sink over its test source, the floor of the machine's GL path
  gstreamer1.0-gl gstreamer1.0-plugins-base
  # tests: Debian's own desktop portal as a screen-cast peer without backends, and in front of a scripted
  # back end of ours (dbus-python on GLib's loop)
  xdg-desktop-portal python3-dbus python3-gi
  # tests: X input through XTest, cursors read back through XFixes, keyboard layouts
  libxcb-xtest0-dev libxcb-xfixes0-dev x11-xkb-utils
  # tests: what the application repaints, counted through the X server's Damage extension
  libxcb-damage0-dev
  # tests: the desktop's accessibility bus and registry on a private bus, read back through libatspi
  at-spi2-core libatspi2.0-dev python3-pyatspi
  # tests: the player's views and windows read back through xwininfo and xprop
  x11-utils
  # fetching pinned npm packages
  npm ca-certificates
)

mkdir -p "$deps"
# One query for every package: a set-up machine is checked in well under a second.
helpers=(node-acorn node-cjs-module-lexer node-undici)
declare -A installed=()
while read -r name status; do
  [[ $status == ii* ]] && installed[$name]=1
done < <(dpkg-query -W -f='${Package} ${db:Status-Abbrev}\n' "${packages[@]}" "${helpers[@]}" 2>/dev/null || true)
is_installed() { [ -n "${installed[$1]:-}" ]; }
missing=()
for p in "${packages[@]}"; do
  is_installed "$p" || missing+=("$p")
done
# npm may come from a Node.js package other than Debian's; do not fight it.
if command -v npm >/dev/null 2>&1; then
  missing=("${missing[@]/npm}")
fi
missing=($(printf '%s\n' "${missing[@]}" | grep -v '^$' || true))
if [ ${#missing[@]} -gt 0 ]; then
  echo "setup: installing ${missing[*]}"
  $sudo apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -qq --no-install-recommends -o Dpkg::Use-Pty=0 "${missing[@]}" >"$deps/apt.log" 2>&1 \
    || { tail -n 30 "$deps/apt.log" >&2; exit 1; }
fi


cd "$deps"

# apt-get download, run as root, hands the download to its unprivileged user _apt, which must be able to
# write the folder; otherwise it downloads unsandboxed and says so.
debs_folder() {
  mkdir -p debs
  if [ "$(id -u)" = 0 ] && id _apt >/dev/null 2>&1; then chown _apt debs; fi
}

# libnode108 and libnode-dev cannot be installed beside the machine's Node.js, so they are unpacked
# into a prefix of ours; the three node-* packages libnode loads at start go to /.
libnode_version=18.20.4+dfsg-1~deb12u3
if [ ! -f libnode/.done-$libnode_version ]; then
  rm -rf libnode debs && mkdir -p libnode && debs_folder
  (cd debs && apt-get download -qq "libnode108=$libnode_version" "libnode-dev=$libnode_version" \
     node-acorn node-cjs-module-lexer node-undici)
  for d in debs/libnode108_*.deb debs/libnode-dev_*.deb; do dpkg-deb -x "$d" libnode; done
  touch "libnode/.done-$libnode_version"
fi
for p in "${helpers[@]}"; do
  if ! is_installed "$p" && [ ! -f "/usr/share/nodejs/.tavrin-$p" ]; then
    debs_folder
    (cd debs && ls ${p}_*.deb >/dev/null 2>&1 || apt-get download -qq "$p")
    $sudo dpkg-deb -x debs/${p}_*.deb /
    $sudo touch "/usr/share/nodejs/.tavrin-$p"
  fi
done

# Pinned npm packages: JSI and Yoga sources, and Dawn's WebGPU binding for Node.
fetch_npm() {
  local spec=$1 dir=$2
  if [ ! -f "$dir/.done" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    local tgz
    tgz=$(cd "$deps" && npm pack --silent "$spec" | tail -n 1)
    tar -xzf "$deps/$tgz" -C "$dir" --strip-components=1
    rm -f "$deps/$tgz"
    touch "$dir/.done"
  fi
}
fetch_npm react-native@0.83.9 react-native
# Yoga from a later release: its enumerations have the values the layout binding names (JSI stays on 0.83.9).
fetch_npm react-native@0.89.0 react-native-yoga
fetch_npm webgpu@0.6.2 webgpu

echo "setup: done ($deps)"
