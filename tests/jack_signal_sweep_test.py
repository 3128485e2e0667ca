"""JACK MIDI cut by SIGTERM and by SIGINT at many moments of a short tune with
chords and single notes (0.6 s at tempo factor 4), judged at a receiver that
keeps every message with its frame (tests/jack_probe.cpp):

- nothing is left on and each note is released once;
- the closing line's count ("released N sounding notes") is the number of
  releases the receiver got after the tune's own ones (those on their exact
  frames);
- the exit status is the signal's (or 0 when the tune had ended).

A signal that comes while the program still starts up (before it takes its
signals and opens anything) ends it at the signal's default; that is right
when nothing has gone out, and such runs are counted.

The moments are spread over the tune, 40 a signal, 18 ms apart with a jitter
of their own, so that the windows just before and after each strike and each
release are hit (the coverage is printed). About 90 s, one run after another
on one private JACK server.

    jack_signal_sweep_test.py PROGRAM JACK_PROBE
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import processes  # noqa: E402
from jack_tools import (RATE, JackServer, Probe, jack_missing, listed_messages, seconds_to_playing,  # noqa: E402
                        signal_moments, started_up_only)

TUNE = ("Ch3C 4E 4G 4D 4Ch2F 4A 4B 4", "7", "4")
MOMENTS = 40


def tune_messages(program, work):
    """(bytes, unit) of each message of TUNE, from the program's listing."""
    return [(message, unit) for unit, message in listed_messages(program, TUNE, work)]


def run_once(program, probe_binary, server, moment, sent):
    """One run cut at `moment` s after its start unless it has ended:
    (status, its output, received)."""
    probe = Probe(probe_binary, server, keep_messages=True)
    try:
        env = dict(server.env, PLINKOTONE_OUTPUT="jack:probe")
        begin = time.monotonic()
        run = subprocess.Popen([program, *TUNE], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            try:
                run.wait(timeout=max(0.0, begin + moment - time.monotonic()))
            except subprocess.TimeoutExpired:
                run.send_signal(sent)
            out, err = run.communicate(timeout=30)
        finally:
            processes.stop(run)
        probe.result()
        # The program change has two bytes; the probe pads it with a 0.
        received = [((m[0], m[1]) if m[0] & 0xF0 == 0xC0 else m, frame) for m, frame in probe.messages]
        return run.returncode, out + err, received
    finally:
        probe.stop()


def playing_after(program, probe_binary, server):
    """Seconds from a run's start to its "Playing MIDI Sequence..."."""
    probe = Probe(probe_binary, server)
    try:
        return seconds_to_playing([program, *TUNE], dict(server.env, PLINKOTONE_OUTPUT="jack:probe"))
    finally:
        probe.stop()


def judge(expected, status, said, received, sent):
    """What is wrong with one run, and how many of the tune's messages went
    out on their frames before the cut."""
    problems = []
    first = received[0][1] if received else 0
    own = 0
    for (message, frame), (wanted, unit) in zip(received, expected):
        if message != wanted or abs(frame - first - unit * RATE // 100) > 1:
            break
        own += 1
    sounding = {}
    for message, _ in received:
        if len(message) == 3 and message[0] & 0xF0 == 0x90:
            count = sounding.get(message[1], 0) + (1 if message[2] else -1)
            if count < 0:
                problems.append(f"note {message[1]} released while not sounding")
            sounding[message[1]] = count
    left = sorted(note for note, count in sounding.items() if count > 0)
    if left:
        problems.append(f"notes left on: {left}")
    extra = received[own:]
    if any(len(m) != 3 or m[2] != 0 for m, _ in extra):
        problems.append(f"after the tune's own messages, more than releases: {extra}")
    line = re.search(r"stopped by (SIG\w+); released (\d+) sounding note", said)
    if status == 0:
        if own != len(expected):
            problems.append(f"exit 0 with {own} of {len(expected)} messages")
    elif status == 128 + sent:
        told = int(line.group(2)) if line else 0
        if told != len(extra):
            problems.append(f"the closing line says {told} released, the receiver got {len(extra)}")
    elif not (started_up_only(status, sent, said) and not received):
        problems.append(f"exit {status}")
    return problems, own


def main():
    if len(sys.argv) != 3:
        print("usage: jack_signal_sweep_test.py PROGRAM JACK_PROBE")
        return 2
    program, probe_binary = sys.argv[1:3]
    if missing := jack_missing():
        print(f"skipped: {missing}")
        return 77
    work = tempfile.mkdtemp()
    failures, covered, before_start = [], {}, 0
    try:
        expected = tune_messages(program, work)
        with JackServer(work, "signals", sync=True) as server:
            # Where the tune lies in a run: when a run left to its end says it plays.
            start = playing_after(program, probe_binary, server)
            tune = expected[-1][1] / 100
            for sent, moment in signal_moments(start, tune, MOMENTS):
                status, said, received = run_once(program, probe_binary, server, moment, sent)
                problems, own = judge(expected, status, said, received, sent)
                covered[own] = covered.get(own, 0) + 1
                before_start += started_up_only(status, sent, said)
                if problems:
                    failures.append(f"{sent.name} at {moment:.3f} s: {'; '.join(problems)}\n    {said.strip()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{2 * MOMENTS} runs; runs cut after k of the tune's {len(expected)} messages, k: runs: "
          + ", ".join(f"{k}: {n}" for k, n in sorted(covered.items()))
          + f"; {before_start} ended by the signal while the program started up")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
