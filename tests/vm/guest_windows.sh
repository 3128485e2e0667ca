#!/bin/sh
# Runs in the test VM, in a chroot on the host's own files (read-only, with a
# writable layer in memory): the Windows program under the host's Wine, whose
# MIDI driver plays through the guest kernel's sequencer. Prints one section
# per scenario, as guest_tests.sh does; tests/vm/windows_vm_test.py checks
# them on the host.
#   guest_windows.sh WORK     (WORK/windows.conf sets EXE, PROBE and PREFIX)
work=$1
. "$work/windows.conf"
export PATH=/usr/local/bin:/usr/bin:/bin:/usr/sbin:/sbin
export HOME=/tmp/home WINEPREFIX="$PREFIX" WINEDEBUG=-all WINEDLLOVERRIDES="mscoree,mshtml="
unset DISPLAY WAYLAND_DISPLAY PLINKOTONE_OUTPUT
mkdir -p "$HOME"
cd /tmp || exit 1
# The program runs from memory: Wine reads the sections of an image whose
# file alignment is below a page, and short reads over 9p left the end of
# its code as zeros.
cp "$EXE" /tmp/plinkotone.exe
EXE=/tmp/plinkotone.exe
RIFF='Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3'

now_ms() { awk '{printf "%d", $1 * 1000}' /proc/uptime; }

wait_for() {  # wait_for FILE PATTERN SECONDS
  i=0
  until grep -q "$2" "$1" 2>/dev/null; do
    sleep 0.05
    i=$((i + 1))
    [ $i -gt $(($3 * 20)) ] && return 1
  done
}

report() {
  echo "=== $1"
  echo "status $2"
  echo "--- stdout"
  base64 /tmp/out
  echo "--- stderr"
  grep -v '^ALSA lib' /tmp/err
  echo "--- events"
  cat /tmp/events 2>/dev/null
  echo "=== end"
  rm -f /tmp/out /tmp/err /tmp/events /tmp/ready
}

# Captures what reaches Midi Through, through a port that Wine does not offer.
start_probe() {  # start_probe COUNT TIMEOUT_MS [AFTER SIGNAL PIDFILE]
  "$PROBE" listen 14:0 /tmp/events "$@" > /tmp/ready &
  probe=$!
  wait_for /tmp/ready ready 20
}

echo "=== ports"
cat /proc/asound/seq/clients
echo "=== end"

# A server kept running between the scenarios spares each start its own.
wineserver -p

# A first short tune, not judged: the emulator translates the code of Wine's
# waits and MIDI driver when it first runs, which once held a message back by
# 400 ms; later runs find it translated.
start_probe 5 120000
wine "$EXE" "C 4D 4" 2 10 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report warm_up $s

# The riff's waits (10 ms units) for the reference sender, a native client
# whose spread is what the emulator adds to any sender in this run.
half="0 0 25 25 0 0 25 25 0 0 25 25 0 0 25 25 0 0 25 25 0 50 0 50 0 50"
RIFF_DELAYS="$half ${half% 50} 100"
reference() {  # reference NAME
  start_probe 52 120000
  # shellcheck disable=SC2086
  "$PROBE" pace 14:0 $RIFF_DELAYS > /tmp/out 2> /tmp/err
  s=$?; wait $probe; report "$1" $s
}

# The riff through the MIDI mapper, between two runs of the reference
# sender; how long Wine takes to its first message.
reference reference_before
start_probe 53 120000
started=$(now_ms)
wine "$EXE" > /tmp/out 2> /tmp/err
s=$?; wait $probe
first=$(head -n 1 /tmp/events | cut -d' ' -f1)
[ -n "$first" ] && echo "startup_ms $((first / 1000000 - started))" >> /tmp/err
report riff_mapper $s
reference reference_after

# A short tune, twice as fast.
start_probe 7 120000
wine "$EXE" "F#2G 2C 3" 3 2 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report tempo_factor $s

# The outputs: the MIDI mapper and every device, each sequencer port that
# Wine's MIDI driver offers being one.
PLINKOTONE_OUTPUT=list wine "$EXE" > /tmp/out 2> /tmp/err
s=$?; through=$(grep 'Midi Through' /tmp/err | awk '{print $1}' | head -n 1); report list $s

# The same short tune on Midi Through chosen by its device number, then by
# the start of its name in another case.
start_probe 7 120000
PLINKOTONE_OUTPUT="$through" wine "$EXE" "F#2G 2C 3" 3 2 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report device_by_number $s
start_probe 7 120000
PLINKOTONE_OUTPUT="midi through" wine "$EXE" "F#2G 2C 3" 3 2 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report device_by_name $s

# An unknown name lists the devices.
PLINKOTONE_OUTPUT="No Such Synth" wine "$EXE" "C 4" 1 > /tmp/out 2> /tmp/err
report unknown_device $?

# Ctrl-C while the second chord sounds (struck 0.5 s after the first note,
# released from 0.75 s; its strikes are the 6th and 7th messages): SIGINT to
# the Wine process reaches the program's console handler. The probe sends it
# as the chord comes, however slowly the guest runs; the player writes its
# process id for it before it starts.
start_probe 53 120000 7 2 /tmp/player.pid
sh -c 'echo $$ > /tmp/player.pid; exec "$@"' player wine "$EXE" > /tmp/out 2> /tmp/err &
player=$!
wait $player
s=$?; sleep 0.5; kill $probe 2>/dev/null; wait $probe; report ctrl_c $s

# No sequencer port at all: Midi Through gone.
wineserver -k
rmmod snd_seq_dummy
wine "$EXE" "C 4" 1 > /tmp/out 2> /tmp/err
report no_port $?
