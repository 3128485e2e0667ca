#!/bin/sh
# Runs inside the test VM: the riff's timing at the receiver, idle and with
# two busy loops per vCPU, the program as an ordinary user without an rtprio
# limit; each run beside the kernel's own timing (a reference sender whose
# whole riff is queued before it starts); then the longest note string at a
# tempo factor of 60. The host judges (tests/vm/alsa_vm_timing_test.py).
#   kernel command line: plinkotone.runs=N  plinkotone.direct=1 (the program
#   without a queue: every queue is taken first, for the benchmark)
P=/bin/plinkotone
Q=/bin/seq_probe
runs=$(sed -n 's/.*plinkotone\.runs=\([0-9]*\).*/\1/p' /proc/cmdline)
runs=${runs:-8}
direct=$(sed -n 's/.*plinkotone\.direct=\([0-9]*\).*/\1/p' /proc/cmdline)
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
  echo "--- events"
  cat /tmp/events 2>/dev/null
  echo "=== end"
  rm -f /tmp/out /tmp/err /tmp/events /tmp/ready
}

echo "=== machine"
echo "vcpus $(nproc)"
uname -r
echo "=== end"

# Two Midi Through ports: the program and the reference play at the same
# time, so that the reference meets what the program meets.
rmmod snd-seq-dummy && modprobe snd-seq-dummy ports=2
loops=""
for condition in idle loaded; do
  if [ $condition = loaded ]; then
    for i in $(seq $((2 * $(nproc)))); do
      (while :; do :; done) &
      loops="$loops $!"
    done
  fi
  run=1
  while [ $run -le "$runs" ]; do
    "$Q" listen 14:0 /tmp/events 53 30000 > /tmp/ready &
    probe=$!
    "$Q" listen 14:1 /tmp/reference 53 30000 > /tmp/ready1 &
    probe1=$!
    wait_ready /tmp/ready
    wait_ready /tmp/ready1
    "$Q" as 1000 0 "$Q" reference 14:1 50 > /tmp/reference.out 2>&1 &
    reference=$!
    wait_ready /tmp/reference.out
    hog=""
    if [ "$direct" = 1 ]; then
      "$Q" hog > /tmp/hog &
      hog=$!
      wait_ready /tmp/hog
    fi
    PLINKOTONE_OUTPUT=14:0 "$Q" as 1000 0 "$P" > /tmp/out 2> /tmp/err
    s=$?; wait $reference; r=$?; wait $probe; wait $probe1
    [ -n "$hog" ] && kill $hog && wait $hog 2>/dev/null
    report "program_${condition}_$run" $s
    mv /tmp/reference /tmp/events; grep -v ready /tmp/reference.out > /tmp/err; touch /tmp/out
    rm -f /tmp/reference.out
    report "reference_${condition}_$run" $r
    rm -f /tmp/ready1 /tmp/hog
    run=$((run + 1))
  done
  if [ -n "$loops" ]; then kill $loops; wait $loops 2>/dev/null; fi
done

# The longest note string (43690 notes, 131070 characters: the most that one
# argument can be) at a tempo factor of 60, when every message is due at once:
# each must arrive, in order. The sequences are compared here by digest.
awk 'BEGIN { s = ""; while (length(s) < 131070) s = s "E 2B 2F#2G 2C 3A#4D 5"; printf "%s", substr(s, 1, 131070) }' > /tmp/longest
PLINKOTONE_OUTPUT=/tmp/expected.csv "$P" "$(cat /tmp/longest)" 43690 60 > /dev/null 2>&1
awk -F, 'NR > 1 { print $3, $4, $5 }' /tmp/expected.csv > /tmp/expected
count=$(wc -l < /tmp/expected)
"$Q" listen 14:0 /tmp/events "$count" 120000 > /tmp/ready &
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
