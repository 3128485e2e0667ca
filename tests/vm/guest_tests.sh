#!/bin/sh
# Runs inside the test VM against the kernel's sequencer. Prints one section
# per scenario; the host reads and checks them (tests/vm/alsa_vm_test.py).
P=/bin/plinkotone
Q=/bin/seq_probe
export PLINKOTONE_SOUNDFONT=/nonexistent.sf2   # keep the built-in synthesizer out of the default chain

wait_ready() {
  i=0
  until grep -q ready "$1" 2>/dev/null; do
    sleep 0.02
    i=$((i + 1))
    [ $i -gt 500 ] && break
  done
}

# scenario NAME: runs "$@" (the program's command) and prints its results.
report() {
  name=$1 status=$2
  echo "=== $name"
  echo "status $status"
  echo "--- stdout"
  base64 /tmp/out
  echo "--- stderr"
  cat /tmp/err
  echo "--- events"
  cat /tmp/events 2>/dev/null
  # When the program had exited, on the events' clock; and the sequencer's
  # queues while it played.
  if [ -f /tmp/second ]; then echo "--- second"; cat /tmp/second; fi
  if [ -f /tmp/exited ]; then echo "--- exited"; cat /tmp/exited; fi
  if [ -f /tmp/queues ]; then echo "--- queues"; cat /tmp/queues; fi
  echo "=== end"
  rm -f /tmp/out /tmp/err /tmp/events /tmp/second /tmp/ready /tmp/exited /tmp/queues "$PIDFILE"
}

start_probe() {
  "$Q" "$@" > /tmp/ready &
  probe=$!
  wait_ready /tmp/ready
}

# Signals reach the player from the probe, at a known place in the tune (the
# probe's last three arguments), however slowly the guest runs: the player
# writes its process id here before it starts.
PIDFILE=/tmp/player.pid
SIGHUP=1 SIGINT=2 SIGTSTP=20
# The second chord's strikes (at 0.5 s, released from 0.75 s; at tempo 25,
# 0.25 and 0.37 s) are the 6th and 7th messages, after the program change.
SECOND_CHORD=7
# sh -c "$WITH_PID" "$PIDFILE" COMMAND...: COMMAND, its process id in $PIDFILE
# (the same process: $! for the shell).
WITH_PID='echo $$ > "$0"; exec "$@"'

echo "=== ports"
cat /proc/asound/seq/clients
echo "=== end"

# The riff's waits (10 ms units) for the reference sender, whose spread is
# what the emulator adds to any sender in this run.
half="0 0 25 25 0 0 25 25 0 0 25 25 0 0 25 25 0 0 25 25 0 50 0 50 0 50"
RIFF_DELAYS="$half ${half% 50} 100"
reference() {  # reference NAME
  start_probe listen 14:0 /tmp/events 52 30000
  # shellcheck disable=SC2086
  "$Q" pace 14:0 $RIFF_DELAYS > /tmp/out 2> /tmp/err
  s=$?; wait $probe; report "$1" $s
}

# The riff into Midi Through, in real time, between two runs of the
# reference sender; the queues and their timers looked at while it plays.
reference reference_before
start_probe listen 14:0 /tmp/events 53 30000
PLINKOTONE_OUTPUT=14:0 "$P" > /tmp/out 2> /tmp/err &
player=$!
sleep 2
cat /proc/asound/seq/queues /proc/asound/seq/timer > /tmp/queues
wait $player
s=$?; "$Q" clock > /tmp/exited; wait $probe; report riff_through $s
reference reference_after

# Every queue taken: the program says so once and sends directly.
start_probe listen 14:0 /tmp/events 7 10000
"$Q" hog > /tmp/hog &
hog=$!
wait_ready /tmp/hog
PLINKOTONE_OUTPUT=14:0 "$P" "Ch2E 2B 2F#2" 3 2 > /tmp/out 2> /tmp/err
s=$?; kill $hog; wait $hog 2>/dev/null; wait $probe; rm -f /tmp/hog; report no_queue $s

# The bytes on a raw MIDI port, addressed by the client's name.
start_probe raw hw:0,0 /tmp/events 20 5000
PLINKOTONE_OUTPUT="Virtual Raw MIDI 0-0" "$P" "Ch2E 2B 2F#2" 3 51 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report raw_bytes $s

# The default with only Midi Through and the raw ports: nothing to choose.
"$P" "C 4" 1 51 > /tmp/out 2> /tmp/err
report default_none $?

# The default with a port that announces a synthesizer.
start_probe synth FakeSynth /tmp/events 3 5000
"$P" "C 4" 1 51 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report default_synth $s

# A real FluidSynth server on the dummy card, picked by the default; what it
# received, from its verbose log. Its shell reads a fifo that stays open
# until the end.
mkfifo /tmp/fluid.in
fluidsynth -v -a alsa -m alsa_seq -o audio.alsa.device=hw:Dummy /TimGM6mb.sf2 < /tmp/fluid.in > /tmp/fluid.log 2>&1 &
fluid=$!
exec 3> /tmp/fluid.in
i=0
until grep -q "FLUID Synth" /proc/asound/seq/clients 2>/dev/null || [ $i -gt 1000 ]; do sleep 0.02; i=$((i + 1)); done
"$P" "Ch2E 2B 2F#2" 3 5 > /tmp/out 2> /tmp/err
s=$?
"$Q" clock > /tmp/exited
sleep 0.5
exec 3>&-
kill $fluid 2>/dev/null; wait $fluid 2>/dev/null
# (Its shell's prompt may stand before a line; FluidSynth 2.4 separates some
# fields by two tabs: "prog\t\t0\t0\t24".)
sed -n 's/.*\(fluidsynth: \(noteon\|noteoff\|prog\)\t\)/\1/p' /tmp/fluid.log | tr -s '\t' | cut -f1-4 | tr '\t' ' ' |
  grep -v "^fluidsynth: prog [0-9]* [0-9]* 0$" > /tmp/events
rm -f /tmp/fluid.in /tmp/exited
report default_fluidsynth $s

# ALSA_OUTPUT_PORTS chooses for the default.
start_probe listen 14:0 /tmp/events 3 5000
ALSA_OUTPUT_PORTS=14:0 "$P" "C 4" 1 51 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report alsa_output_ports $s

# An address that matches no port.
PLINKOTONE_OUTPUT=NoSuchSynth "$P" "C 4" 1 51 > /tmp/out 2> /tmp/err
report bad_address $?

# Ctrl-C in the middle of the second chord.
start_probe listen 14:0 /tmp/events 53 5000 $SECOND_CHORD $SIGINT $PIDFILE
PLINKOTONE_OUTPUT=14:0 sh -c "$WITH_PID" "$PIDFILE" "$Q" spawn "$P" > /tmp/out 2> /tmp/err &
player=$!
wait $player
s=$?; "$Q" clock > /tmp/exited; sleep 1.5; kill $probe 2>/dev/null; wait $probe; report sigint $s

# The same to two destinations (ALSA_OUTPUT_PORTS), Midi Through and a probe
# port of its own: both have every sounding note released.
start_probe listen 14:0 /tmp/events 53 5000 $SECOND_CHORD $SIGINT $PIDFILE
"$Q" synth Second /tmp/second 53 5000 > /tmp/ready2 &
second=$!
wait_ready /tmp/ready2
ALSA_OUTPUT_PORTS=14:0,Second sh -c "$WITH_PID" "$PIDFILE" "$Q" spawn "$P" > /tmp/out 2> /tmp/err &
player=$!
wait $player
s=$?; "$Q" clock > /tmp/exited; sleep 1.5; kill $probe $second 2>/dev/null; wait $probe; wait $second
rm -f /tmp/ready2; report sigint_two_destinations $s

# Ctrl-C while the second of two destinations takes no more: every message
# due at once (a tempo factor of 60), the first 64 queued, the rest sent
# directly, the first of them (the second strike of a chord) taken by Midi
# Through and waiting for the full one. The notes struck at Midi Through are
# released there.
notes=""
for i in $(seq 31); do notes="${notes}E 2"; done
notes="${notes}Ch2E 2B 2"
for i in $(seq 40); do notes="${notes}F#2"; done
start_probe listen 14:0 /tmp/events 999 10000
"$Q" deaf Deaf > /tmp/ready2 &
deaf=$!
wait_ready /tmp/ready2
PLINKOTONE_OUTPUT=14:0,Deaf "$Q" spawn "$P" "$notes" 73 60 > /tmp/out 2> /tmp/err &
player=$!
sleep 1
kill -INT $player
wait $player
s=$?; "$Q" clock > /tmp/exited; sleep 1; kill $probe $deaf 2>/dev/null; wait $probe; wait $deaf
rm -f /tmp/ready2; report sigint_one_destination_full $s

# The same with the messages going to a reader that has quit after the first
# 100 bytes ("Playing MIDI Sequence..."): writing "Interrupted!" must not end
# the program before the notes are released.
start_probe listen 14:0 /tmp/events 53 5000 $SECOND_CHORD $SIGINT $PIDFILE
mkfifo /tmp/pipe
head -c 100 /tmp/pipe > /tmp/out &
PLINKOTONE_OUTPUT=14:0 sh -c "$WITH_PID" "$PIDFILE" "$Q" spawn "$P" > /tmp/pipe 2> /tmp/err &
player=$!
wait $player
s=$?; "$Q" clock > /tmp/exited; sleep 1.5; kill $probe 2>/dev/null; wait $probe; rm -f /tmp/pipe
report sigint_reader_gone $s

# SIGTERM and SIGINT at many moments of a short tune with chords and single
# notes (0.18 s at a tempo factor of 10, every message in the queue before
# it runs): once the probe has had a given message and some milliseconds more,
# just after each moment of the tune, between two, and just before the next;
# in the middle of a chord; after the last message. The messages' numbers
# count the program change; each moment ends with the message named, and
# the time to the next (ms) follows it.
SWEEP_TUNE="Ch2E 2B 2F#2Ch3G 2C 3E 3"
sweep_moments() {
  for moment in 3:20 4:20 6:50 10:30 11:30 12:30; do
    n=${moment%:*} gap=${moment#*:}
    for d in 0 2 5 $((gap / 2)) $((gap - 8)) $((gap - 4)) $((gap - 1)); do echo "$n+$((d * 1000))"; done
  done
  for moment in 2+0 5+0 7+0 9+0 13+0 13+20000; do echo $moment; done
}
for sig in 15 $SIGINT; do
  for moment in $(sweep_moments); do
    start_probe listen 14:0 /tmp/events 60 5000 "$moment" $sig $PIDFILE
    PLINKOTONE_OUTPUT=14:0 sh -c "$WITH_PID" "$PIDFILE" "$Q" spawn "$P" "$SWEEP_TUNE" 6 10 > /tmp/out 2> /tmp/err
    s=$?; "$Q" clock > /tmp/exited; kill -USR1 $probe; wait $probe; grep '^signal' /tmp/ready >> /tmp/exited
    report "sweep_${sig}_$moment" $s
  done
done

# The destination goes away mid-tune (riff at tempo 25: 4.25 s, so that
# more than the second queued ahead is still to be handed over).
start_probe synth Doomed /tmp/events 1000 5000 500
PLINKOTONE_OUTPUT=Doomed "$P" "$(cat /riff.txt)" 26 2 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report destination_gone $s

# The destination goes away after the last message has been handed over,
# with the tune's end still queued: riff at tempo 25 (4.15 s), the probe
# quits at its 49th message (3.40 s), when the queue, a second ahead, has
# had them all; the kernel drops the last ones with it, and that is
# reported.
start_probe synth Doomed /tmp/events 49 20000
PLINKOTONE_OUTPUT=Doomed "$P" "$(cat /riff.txt)" 26 2 > /tmp/out 2> /tmp/err
s=$?; wait $probe; report destination_gone_with_the_end_queued $s

# A hangup under nohup: SIGHUP is ignored, so the tune plays on (riff at
# tempo 10: 1.7 s).
start_probe listen 14:0 /tmp/events 53 5000 $SECOND_CHORD $SIGHUP $PIDFILE
PLINKOTONE_OUTPUT=14:0 sh -c "$WITH_PID" "$PIDFILE" nohup "$P" "$(cat /riff.txt)" 26 5 > /tmp/out 2> /tmp/err &
player=$!
wait $player
s=$?; "$Q" clock > /tmp/exited; wait $probe; report nohup_hangup $s

# A script's background job starts with SIGINT ignored: the Ctrl-C meant for
# the script does not stop it.
start_probe listen 14:0 /tmp/events 53 5000 $SECOND_CHORD $SIGINT $PIDFILE
PLINKOTONE_OUTPUT=14:0 sh -c "$WITH_PID" "$PIDFILE" "$P" "$(cat /riff.txt)" 26 5 > /tmp/out 2> /tmp/err &
player=$!
wait $player
s=$?; "$Q" clock > /tmp/exited; wait $probe; report background_sigint $s

# Ctrl-Z while the second chord sounds (riff at tempo 25), continued a
# second after the program has stopped.
start_probe listen 14:0 /tmp/events 53 10000 $SECOND_CHORD $SIGTSTP $PIDFILE
PLINKOTONE_OUTPUT=14:0 sh -c "$WITH_PID" "$PIDFILE" "$Q" spawn "$P" "$(cat /riff.txt)" 26 2 > /tmp/out 2> /tmp/err &
player=$!
i=0
until grep -q 'State:.*T' /proc/$player/status 2>/dev/null || [ $i -gt 1000 ]; do sleep 0.01; i=$((i + 1)); done
sleep 1
state=$(grep State /proc/$player/status)
kill -CONT $player
wait $player
s=$?; "$Q" clock > /tmp/exited; echo "$state" >> /tmp/err; wait $probe; report ctrl_z $s

# Real-time scheduling through an rtprio limit, as a user without root (the
# audio group's limit on Debian), and without one; there is no D-Bus here.
realtime_probe --rtprio 10 --uid 65534 > /tmp/out 2> /tmp/err
report rtprio_limit $?
realtime_probe --rtprio 0 --uid 65534 > /tmp/out 2> /tmp/err
report rtprio_none $?

# The built-in synthesizer on a sound card (the dummy card plays into nothing).
export ALSA_CARD=Dummy
PLINKOTONE_SOUNDFONT=/TimGM6mb.sf2 PLINKOTONE_OUTPUT=synth "$P" "Ch2E 2B 2F#2" 3 2 > /tmp/out 2> /tmp/err
report synth_live $?

# With no synth port, the default goes on to the built-in synthesizer.
PLINKOTONE_SOUNDFONT=/TimGM6mb.sf2 "$P" "C 4" 1 5 > /tmp/out 2> /tmp/err
report default_builtin_synth $?

# The list, with Midi Through, the raw ports, FluidSynth (-m alsa_seq, on the
# dummy card) and a probe that announces a synthesizer; then the values that
# it prints select their ports: the probe's and Midi Through's see the
# messages arrive, FluidSynth's port shows the program connected while it
# plays.
# FluidSynth lives as long as its shell reads commands: from a pipe held open.
mkfifo /tmp/fluid-in
ALSA_CARD=Dummy fluidsynth -a alsa -m alsa_seq -g 0.2 /TimGM6mb.sf2 < /tmp/fluid-in > /tmp/fluid.log 2>&1 &
fluid=$!
exec 3> /tmp/fluid-in
i=0
until grep -q 'FLUID Synth' /proc/asound/seq/clients || [ $i -gt 500 ]; do sleep 0.02; i=$((i + 1)); done
start_probe synth FakeSynth /tmp/probe-events 3 30000
PLINKOTONE_SOUNDFONT=/TimGM6mb.sf2 PLINKOTONE_OUTPUT=list "$P" > /tmp/out 2> /tmp/err
s=$?; cp /tmp/err /tmp/list; grep -q 'FLUID Synth' /tmp/list || cat /tmp/fluid.log >> /tmp/err
report list_ports $s
fake=$(grep 'FakeSynth' /tmp/list | awk '{print ($1 == "*") ? $2 : $1}')
through=$(grep 'Midi Through' /tmp/list | awk '{print ($1 == "*") ? $2 : $1}')
fluidport=$(grep 'FLUID Synth' /tmp/list | awk '{print ($1 == "*") ? $2 : $1}')
PLINKOTONE_OUTPUT="$fake" "$P" "C 4" 1 51 > /tmp/out 2> /tmp/err
s=$?; wait $probe; mv /tmp/probe-events /tmp/events; echo "value $fake" >> /tmp/err; report list_value_probe $s
start_probe listen "$through" /tmp/events 3 5000
PLINKOTONE_OUTPUT="$through" "$P" "C 4" 1 51 > /tmp/out 2> /tmp/err
s=$?; wait $probe; echo "value $through" >> /tmp/err; report list_value_through $s
PLINKOTONE_OUTPUT="$fluidport" "$P" "C 4" 1 > /tmp/out 2> /tmp/err &
player=$!
sleep 0.5
clients=$(cat /proc/asound/seq/clients)
wait $player
s=$?; { echo "value $fluidport"; echo "$clients"; } >> /tmp/err; report list_value_fluidsynth $s
echo quit >&3
exec 3>&-
sleep 0.2
kill $fluid 2>/dev/null
wait $fluid
rm -f /tmp/fluid-in
