#!/usr/bin/env bash
# Draws a tune's piano roll with the program and has headless Chromium turn
# it into a PNG (the README's picture is made this way):
#   scripts/piano_roll_png.sh PROGRAM OUT.png [NOTESTRING COUNT [TEMPOFACTOR]]
set -euo pipefail
program=$1 png=$2
shift 2
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
PLINKOTONE_OUTPUT="$work/tune.svg" "$program" "$@" > /dev/null
size=$(sed -n 's/.*<svg [^>]*width="\([0-9.]*\)" height="\([0-9.]*\)".*/\1,\2/p' "$work/tune.svg" | head -n 1)
width=$(printf '%.0f' "${size%,*}") height=$(printf '%.0f' "${size#*,}")
sandbox=()
[ "$(id -u)" -eq 0 ] && sandbox=(--no-sandbox)  # Chromium will not start as root otherwise
chromium --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking \
  --disable-component-update --disable-sync --hide-scrollbars "${sandbox[@]}" --user-data-dir="$work/profile" \
  --window-size="$width,$height" --screenshot="$png" "file://$work/tune.svg" > /dev/null 2>&1
echo "$png: ${width}x${height}"
