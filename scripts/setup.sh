#!/usr/bin/env bash
# Installs the Debian 12 or 13 packages that the project needs and are
# missing, then configures and builds. Sourced by ./play and ./check:
#   setup_packages build|package|test   install what building (making the .deb, testing) needs
#   configure_and_build PRESET [cmake options...]   a preset of CMakePresets.json
# Run by hand, it installs one set:
#   scripts/setup.sh build|package|test
set -euo pipefail

project_root=$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)

# PipeWire for the live tests, never pipewire-alsa: it would make PipeWire the
# default ALSA device of everything on the machine.
# libfluidsynth-dev would bring JACK1's libjack-dev, which jackd2 (for the
# tests) replaces and takes libfluidsynth-dev with it: name JACK2's headers.
build_packages=(cmake make g++ pkg-config libasound2-dev libfluidsynth-dev libjack-jackd2-dev libsndfile1-dev
  libsystemd-dev timgm6mb-soundfont)
# What the README's package lines need beyond the build: file, and
# dpkg-shlibdeps for the package's Depends (cpack -G DEB); man-db for
# `man plinkotone` once the package is installed (a minimal system has no man).
package_packages=(file dpkg-dev man-db)
test_packages=(libgtest-dev libbenchmark-dev clang python3 python3-mido python3-numpy fluidsynth sox alsa-utils
  busybox-static qemu-system-x86 kmod cpio xz-utils g++-mingw-w64-x86-64-posix wine64 wine
  rtkit dbus dbus-bin polkitd procps passwd util-linux jackd2 tmux chromium python3-pil pulseaudio pulseaudio-utils
  dpkg-dev file lintian mmdebstrap bindfs strace acl attr
  pipewire pipewire-bin wireplumber pipewire-pulse pipewire-jack)

# What Debian 13 names otherwise: JACK's example clients (jack_midi_dump, jack_lsp)
# left jackd2 for a package of their own, and clang's fuzzer runtime follows
# clang's version.
release=$(. /etc/os-release 2>/dev/null && echo "${VERSION_ID:-}")
case "$release" in
  12) test_packages+=(libclang-rt-14-dev) ;;
  *) test_packages+=(jack-example-tools libclang-rt-19-dev) ;;
esac

as_root() {
  if [ "$(id -u)" -eq 0 ]; then "$@"; else sudo "$@"; fi
}

setup_packages() {
  local wanted=("${build_packages[@]}")
  case "${1:-build}" in
    build) ;;
    package) wanted+=("${package_packages[@]}") ;;
    test) wanted+=("${package_packages[@]}" "${test_packages[@]}") ;;
    *) echo "setup_packages: no package set '$1' (build, package or test)" >&2; return 2 ;;
  esac
  local missing=()
  for package in "${wanted[@]}"; do
    dpkg-query -W -f='${Status}' "$package" 2>/dev/null | grep -q "install ok installed" || missing+=("$package")
  done
  [ ${#missing[@]} -eq 0 ] && return 0
  echo "Installing: ${missing[*]}" >&2
  # sudo asks for its password, if it must, at the first step; apt's and
  # dpkg's lines are shown only should the installation fail.
  as_root apt-get update -qq
  local said
  said=$(as_root env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}" 2>&1) ||
    { echo "$said" >&2; return 1; }
}

configure_and_build() {
  local preset=$1
  shift
  (cd "$project_root" && cmake --preset "$preset" "$@" >/dev/null && cmake --build --preset "$preset" -j"$(nproc)")
}

if [ "${BASH_SOURCE[0]}" = "$0" ]; then
  if [ $# -ne 1 ] || ! [[ $1 =~ ^(build|package|test)$ ]]; then
    echo "usage: scripts/setup.sh build|package|test" >&2
    echo "  installs the Debian packages that building, making the Debian package (cpack -G DEB)" >&2
    echo "  or testing needs and are missing" >&2
    exit 2
  fi
  setup_packages "$1"
fi
