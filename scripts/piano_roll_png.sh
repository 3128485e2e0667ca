#!/usr/bin/env bash
# Draws a tune's piano roll with the program and has headless Chromium turn
# it into a PNG (the README's picture is made this way):
#   scripts/piano_roll_png.sh PROGRAM OUT.png [NOTESTRING COUNT [TEMPOFACTOR]]
set -euo pipefail
usage() {
  echo "usage: scripts/piano_roll_png.sh PROGRAM OUT.png [NOTESTRING COUNT [TEMPOFACTOR]]" >&2
  echo "  PROGRAM is plinkotone (build/app/plinkotone after ./play); the tune is the riff unless given" >&2
  exit 2
}
[ $# -eq 2 ] || [ $# -eq 4 ] || [ $# -eq 5 ] || usage
program=$1 png=$2
shift 2
[ -x "$program" ] || { echo "piano_roll_png.sh: $program is not a program" >&2; exit 2; }
browser=$(command -v chromium || true)
[ -n "$browser" ] || { echo "piano_roll_png.sh: Chromium is missing (apt-get install chromium)" >&2; exit 1; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PLINKOTONE_OUTPUT="$work/tune.svg" "$program" "$@" > /dev/null
[ -s "$work/tune.svg" ] || { echo "piano_roll_png.sh: $program drew nothing (a count of 0 plays no note)" >&2; exit 1; }
size=$(sed -n 's/.*<svg [^>]*width="\([0-9.]*\)" height="\([0-9.]*\)".*/\1,\2/p' "$work/tune.svg" | head -n 1)
width=$(printf '%.0f' "${size%,*}") height=$(printf '%.0f' "${size#*,}")
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium will not start as root otherwise
status=0
"$browser" --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --hide-scrollbars "${sandbox[@]}" --user-data-dir="$work/profile" \
  --window-size="$width,$height" --screenshot="$png" "file://$work/tune.svg" > /dev/null 2> "$work/chromium.log" ||
  status=$?
if [ "$status" -ne 0 ] || [ ! -s "$png" ]; then
  if grep -q "No usable sandbox" "$work/chromium.log"; then
    echo "piano_roll_png.sh: Chromium found no usable sandbox: this system gives a user other than root no user" \
      "namespaces (a chroot never does). Run it as root (Chromium then runs with --no-sandbox), outside a chroot," \
      "or with Debian's chromium-sandbox installed (Chromium's setuid sandbox)." >&2
  else
    echo "piano_roll_png.sh: Chromium made no picture (status $status):" >&2
    tail -n 5 "$work/chromium.log" >&2
  fi
  exit 1
fi
echo "$png: ${width}x${height}"
