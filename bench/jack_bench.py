"""JACK MIDI on a private JACK server (dummy driver, 44100 Hz, 256-frame
periods): the time from starting the program until it hands its first message
to JACK (which sends it one cycle, 5.8 ms, later), and the frame error of
every message of the riff against its exact time (relative to the first
message), over several runs.

    jack_bench.py PLINKOTONE [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from jack_tools import UNIT, JackServer, MidiDump, riff  # noqa: E402

PROGRAM = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
PLAYING = b"Playing MIDI Sequence..."


def main():
    work = tempfile.mkdtemp()
    server = JackServer(work, "bench")
    startups, errors = [], []
    try:
        for _ in range(RUNS):
            dump = MidiDump(server)
            started = time.monotonic()
            program = subprocess.Popen([PROGRAM], env=dict(server.env, PLINKOTONE_OUTPUT="jack:midi-monitor"),
                                       stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
            seen = b""
            while not seen.endswith(PLAYING):
                seen += program.stdout.read(1)
            startups.append((time.monotonic() - started) * 1000)
            program.communicate()
            received = dump.messages()
            first = received[0][1]
            errors += [abs((frame - first) - unit * UNIT) for (_, frame), (*_, unit) in zip(received, riff())]
    finally:
        server.stop()
    print(f"JACK MIDI, {RUNS} runs of the riff ({len(errors)} messages)")
    print(f"frame error against the exact time: median {statistics.median(errors)}, max {max(errors)}")
    print(f"start to the first message (ms): median {statistics.median(startups):.1f}, "
          f"min {min(startups):.1f}, max {max(startups):.1f}")


if __name__ == "__main__":
    main()
