#!/bin/sh
# Runs inside the test VM: the riff's timing (at a tempo factor of 2) at the receiver, idle and with
# two busy loops per vCPU, the program as an ordinary user without an rtprio
# limit; each run beside the kernel's own timing (a reference sender whose
# whole riff is queued before it starts), and one run of each condition to
# two destinations; then the longest note string at a tempo factor of 60;
# then the riff again on the system timer. The host judges
# (tests/vm/alsa_vm_timing_test.py).
#   kernel command line: plinkotone.runs=N  plinkotone.sysruns=N (on the
#   system timer)  plinkotone.direct=1 (the program without a queue: every
#   queue is taken first, for the benchmark; the HR timer only)
P=/bin/plinkotone
Q=/bin/seq_probe
# The riff at a tempo factor of 2 (4.25 s), the reference's at its tempo,
# with a tick every millisecond beside it on the high-resolution timer (every
# 4 ms, its tick, on the system timer): the queue's own lateness at each
# moment, so that a virtual CPU held up by its host between two ticks is seen.
RIFF=$(cat /riff.txt)
TICK_MS=1
runs=$(sed -n 's/.*plinkotone\.runs=\([0-9]*\).*/\1/p' /proc/cmdline)
runs=${runs:-8}
direct=$(sed -n 's/.*plinkotone\.direct=\([0-9]*\).*/\1/p' /proc/cmdline)
# Runs per condition on the system timer, at the end.
sysruns=$(sed -n 's/.*plinkotone\.sysruns=\([0-9]*\).*/\1/p' /proc/cmdline)
sysruns=${sysruns:-3}
chmod 666 /dev/snd/*

wait_ready() {
  i=0
  until grep -q ready "$1" 2>/dev/null; do
    sleep 0.02
    i=$((i + 1))
    [ $i -gt 500 ] && break
  done
}

report() {
  echo "=== $1"
  echo "status $2"
  echo "--- stdout"
  base64 /tmp/out
  echo "--- stderr"
  cat /tmp/err
  # The reference's thousands of ticks go compressed: the serial port that
  # carries the results is slow under emulation.
  if [ "$(wc -l < /tmp/events 2>/dev/null || echo 0)" -gt 1000 ]; then
    echo "--- events.gz"
    gzip -c /tmp/events | base64
  else
    echo "--- events"
    cat /tmp/events 2>/dev/null
  fi
  if [ -f /tmp/second ]; then echo "--- second"; cat /tmp/second; fi
  if [ -f /tmp/queues ]; then echo "--- queues"; cat /tmp/queues; fi
  echo "=== end"
  rm -f /tmp/out /tmp/err /tmp/events /tmp/second /tmp/queues /tmp/ready
}

echo "=== machine"
echo "vcpus $(nproc)"
uname -r
echo "=== end"

# One run: the program to Midi Through's first port (and to SECOND too, when
# given: a probe port of its own, a destination beside Midi Through) while
# the reference plays to the second, so that the reference meets what the
# program meets. pair PROGRAM_NAME REFERENCE_NAME [SECOND]
pair() {
  "$Q" listen 14:0 /tmp/events 53 30000 > /tmp/ready &
  probe=$!
  "$Q" listen 14:1 /tmp/reference 10000 30000 > /tmp/ready1 &
  probe1=$!
  wait_ready /tmp/ready
  wait_ready /tmp/ready1
  output=14:0 second=""
  if [ -n "${3:-}" ]; then
    "$Q" synth "$3" /tmp/second 53 30000 > /tmp/ready2 &
    second=$!
    wait_ready /tmp/ready2
    output=14:0,$3
  fi
  "$Q" as 1000 0 "$Q" reference 14:1 25 $TICK_MS > /tmp/reference.out 2>&1 &
  reference=$!
  wait_ready /tmp/reference.out
  hog=""
  if [ "$direct" = 1 ]; then
    "$Q" hog > /tmp/hog &
    hog=$!
    wait_ready /tmp/hog
  fi
  PLINKOTONE_OUTPUT=$output "$Q" as 1000 0 "$P" "$RIFF" 26 2 > /tmp/out 2> /tmp/err &
  player=$!
  # The queues and their timers while it plays: once its first message has
  # come, its queue runs.
  i=0
  until [ -s /tmp/events ] || ! kill -0 $player 2>/dev/null || [ $i -gt 1500 ]; do
    sleep 0.02
    i=$((i + 1))
  done
  cat /proc/asound/seq/queues /proc/asound/seq/timer > /tmp/queues
  wait $player
  s=$?; wait $reference; r=$?; wait $probe; kill -USR1 $probe1; wait $probe1
  [ -n "$second" ] && wait $second
  [ -n "$hog" ] && kill $hog && wait $hog 2>/dev/null
  report "$1" $s
  mv /tmp/reference /tmp/events; grep -v ready /tmp/reference.out > /tmp/err; touch /tmp/out
  rm -f /tmp/reference.out
  report "$2" $r
  rm -f /tmp/ready1 /tmp/ready2 /tmp/hog
}

# conditions PREFIX RUNS [SECOND]: RUNS runs idle, then as many with two busy
# loops per vCPU; with SECOND, one more in each with two destinations.
conditions() {
  loops=""
  for condition in idle loaded; do
    if [ $condition = loaded ]; then
      for i in $(seq $((2 * $(nproc)))); do
        (while :; do :; done) &
        loops="$loops $!"
      done
    fi
    run=1
    while [ $run -le "$2" ]; do
      pair "${1}program_${condition}_$run" "${1}reference_${condition}_$run"
      run=$((run + 1))
    done
    if [ -n "${3:-}" ]; then
      pair "${1}two_destinations_$condition" "${1}reference_${condition}_two_destinations" "$3"
    fi
    if [ -n "$loops" ]; then kill $loops; wait $loops 2>/dev/null; loops=""; fi
  done
}

# Two Midi Through ports: one for the program, one for the reference.
rmmod snd-seq-dummy && modprobe snd-seq-dummy ports=2
# The boot's first use of the queues' timer, and the emulator's first pass
# through each path of the program, are not measured: once, in its first
# run, a boot had the opening chord late at both senders (the program's by
# 4.2 ms, the reference's by 0.75 ms), and a first run whose waits on the
# queue had not yet run had one message 1.6 to 2.6 ms off, every later run
# on time. One unmeasured pair of riffs, played as the measured ones are,
# goes first.
modprobe snd-hrtimer 2>/dev/null
"$Q" as 1000 0 "$Q" reference 14:1 25 > /dev/null 2>&1 &
warm=$!
PLINKOTONE_OUTPUT=14:0 "$Q" as 1000 0 "$P" "$RIFF" 26 2 > /dev/null 2>&1
wait $warm
if [ "$direct" = 1 ]; then conditions "" "$runs"; else conditions "" "$runs" Second; fi

# The longest note string (43690 notes, 131070 characters: the most that one
# argument can be) at a tempo factor of 60, when every message is due at once:
# each must arrive, in order. The sequences are compared here by digest.
awk 'BEGIN { s = ""; while (length(s) < 131070) s = s "E 2B 2F#2G 2C 3A#4D 5"; printf "%s", substr(s, 1, 131070) }' > /tmp/longest
PLINKOTONE_OUTPUT=/tmp/expected.csv "$P" "$(cat /tmp/longest)" 43690 60 > /dev/null 2>&1
awk -F, 'NR > 1 { print $3, $4, $5 }' /tmp/expected.csv > /tmp/expected
count=$(wc -l < /tmp/expected)
"$Q" listen 14:0 /tmp/events "$count" 400000 > /tmp/ready &
probe=$!
wait_ready /tmp/ready
PLINKOTONE_OUTPUT=14:0 "$Q" as 1000 0 "$P" "$(cat /tmp/longest)" 43690 60 > /tmp/out 2> /tmp/err
s=$?
wait $probe
echo "=== longest_tempo_60"
echo "status $s"
echo "--- stdout"
base64 /tmp/out
echo "--- stderr"
cat /tmp/err
echo "--- events"
echo "expected $count $(md5sum < /tmp/expected | cut -c1-32)"
awk '{ if ($2 == "pgm") print 192, $4, 0; else print 144, $4, $5 }' /tmp/events > /tmp/received
echo "received $(wc -l < /tmp/received) $(md5sum < /tmp/received | cut -c1-32)"
echo "=== end"

# Without the high-resolution timer (the module unloaded, and no modprobe in
# this guest to bring it back), every queue runs on the system timer: the
# program and the reference, each event on the timer's next tick.
if [ "$direct" != 1 ] && rmmod snd-hrtimer; then
  echo "=== system_timer"
  echo "--- timers"
  cat /proc/asound/timers
  echo "=== end"
  TICK_MS=4
  conditions systimer_ "$sysruns"
fi
