"""The built-in synthesizer on JACK cut by SIGTERM and by SIGINT at many
moments of a short tune with chords and single notes (0.6 s at tempo factor
4), judged by the recording of the synthesizer's own ports
(tests/jack_recorder.cpp, which also tells the frame where the ports went
away):

- nothing sounds when the program lets its stream go: the last 20 ms that
  the stream played are quiet (released notes ring out first);
- the exit status is the signal's (or 0 when the tune had ended), and a cut
  run's closing line names the signal and, mid-tune, what it released.

The moments are spread over the tune, 40 a signal, with a jitter of their
own, as in the JACK MIDI sweep. One run after another on one private JACK
server.

    synth_signal_sweep_test.py PROGRAM JACK_RECORDER
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_audio  # noqa: E402
import processes  # noqa: E402
import sound_servers  # noqa: E402
from jack_tools import (JackServer, jack_missing, listed_messages, seconds_to_playing, signal_moments,  # noqa: E402
                        started_up_only)

TUNE = ("Ch3C 4E 4G 4D 4Ch2F 4A 4B 4", "7", "4")
MOMENTS = 40
# The stream's last 20 ms: quieter than this fraction of full scale (-40 dB).
# A note left on sounds there at a twentieth of full scale or more; a chord's
# release after the program's 250 ms of ringing out is at about a third of
# this.
END_MS = 20
QUIET = 0.01


def synth_env(server):
    return dict(server.env, PLINKOTONE_OUTPUT="synth", PLINKOTONE_SOUNDFONT=sound_servers.SOUNDFONT)


def run_once(program, recorder_binary, server, work, moment, sent):
    """One run cut at `moment` s after its start unless it has ended:
    (status, its output, the recording up to where the ports went away, or
    None when they never did)."""
    raw = os.path.join(work, "run.raw")
    recorder = subprocess.Popen([recorder_binary, "Plinkotone", raw, "20", "--until-gone"], env=server.env,
                                stdout=subprocess.PIPE, text=True)
    try:
        if recorder.stdout.readline().strip() != "ready":
            raise AssertionError("the recorder did not start")
        begin = time.monotonic()
        run = subprocess.Popen([program, *TUNE], env=synth_env(server), stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True)
        try:
            try:
                run.wait(timeout=max(0.0, begin + moment - time.monotonic()))
            except subprocess.TimeoutExpired:
                run.send_signal(sent)
            out, err = run.communicate(timeout=30)
        finally:
            processes.stop(run)
        told = recorder.communicate(timeout=30)[0].split()
        gone = int(told[-1]) if told and told[0] == "gone" else -1
        recording = live_audio.read_raw(raw)
        return run.returncode, out + err, recording[:gone] if gone >= 0 else None
    finally:
        processes.stop(recorder)


def loudest_end(recording, rate):
    """The loudest level in the stream's last END_MS, a fraction of full scale."""
    end = recording[-(rate * END_MS // 1000):].astype(float) / 32767
    return float(np.abs(end).max()) if len(end) else 0.0


def judge(status, said, recording, sent, rate):
    """What is wrong with one run, and its loudest level in the stream's
    last END_MS (a fraction of full scale)."""
    problems = []
    if started_up_only(status, sent, said):
        return ([] if recording is None or not len(recording) or loudest_end(recording, rate) < QUIET
                else ["killed by the signal while sounding"]), None
    if recording is None:
        return [f"the program's ports never went away: {said.strip()}"], None
    level = loudest_end(recording, rate)
    if level >= QUIET:
        problems.append(f"still sounding when the stream stopped: {level:.4f} of full scale")
    if status == 128 + sent:
        # Mid-tune it says what it released; in the tune's tail, only the signal.
        if not re.search(rf"plinkotone: stopped by {sent.name}(; released \d+ sounding notes?)?\n", said):
            problems.append("no closing line that says what stopped it")
    elif status != 0:
        problems.append(f"exit {status}")
    return problems, level


def main():
    if len(sys.argv) != 3:
        print("usage: synth_signal_sweep_test.py PROGRAM JACK_RECORDER")
        return 2
    program, recorder_binary = sys.argv[1:3]
    if missing := jack_missing():
        print(f"skipped: {missing}")
        return 77
    if not os.path.exists(sound_servers.SOUNDFONT):
        print(f"skipped: no {sound_servers.SOUNDFONT} (apt-get install timgm6mb-soundfont)")
        return 77
    work = tempfile.mkdtemp()
    failures, levels, cut, before_start = [], [], 0, 0
    try:
        tune = listed_messages(program, TUNE, work)[-1][0] / 100
        with JackServer(work, "signals", sync=True) as server:
            start = seconds_to_playing([program, *TUNE], synth_env(server))
            for sent, moment in signal_moments(start, tune, MOMENTS):
                status, said, recording = run_once(program, recorder_binary, server, work, moment, sent)
                problems, level = judge(status, said, recording, sent, server.rate)
                cut += status != 0
                before_start += started_up_only(status, sent, said)
                if level is not None:
                    levels.append(level)
                if problems:
                    failures.append(f"{sent.name} at {moment:.3f} s: {'; '.join(problems)}\n    {said.strip()}")
    finally:
        shutil.rmtree(work, ignore_errors=True)
    print(f"{2 * MOMENTS} runs, {cut} cut by the signal ({before_start} while the program started up); the loudest "
          f"of the stream's last {END_MS} ms: {max(levels, default=0):.5f} of full scale (bound {QUIET})")
    for failure in failures:
        print("FAILED:", failure)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
