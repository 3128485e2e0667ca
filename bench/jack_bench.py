"""JACK MIDI on a private JACK server (dummy driver, 44100 Hz, 256-frame
periods): the time from starting the program until it hands its first message
to JACK (which sends it one cycle, 5.8 ms, later), and the frame error of
every message of the riff against its exact time (relative to the first
message), over several runs.

With the clock-scaling shim and the probe (built in tests/), rows for servers
whose clock runs fast or slow: a 30.5 s tune per row, its worst frame error
and its late messages.

    jack_bench.py PLINKOTONE [RUNS [CLOCK_SHIM JACK_PROBE]]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from jack_tools import UNIT, JackServer, MidiDump, Probe, frame_errors, plain_tune, riff  # noqa: E402

PROGRAM = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
SHIM, PROBE = (sys.argv[3], sys.argv[4]) if len(sys.argv) > 4 else (None, None)
PLAYING = b"Playing MIDI Sequence..."


def main():
    work = tempfile.mkdtemp()
    server = JackServer(work, "bench")
    startups, errors = [], []
    try:
        for _ in range(RUNS):
            dump = MidiDump(server)
            started = time.monotonic()
            program = subprocess.Popen([PROGRAM], env=dict(server.env, PLINKOTONE_OUTPUT="jack:midi-monitor:input"),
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


def drift_rows():
    work = tempfile.mkdtemp()
    note_string, count, expected = plain_tune(60)
    print("| server clock | period | measured | messages | worst frame error | late messages |")
    print("|---|---|---|---|---|---|")
    for ppm, period in ((1000, 1024), (200, 1024), (-1000, 1024), (1000, 256), (-1000, 256)):
        server = JackServer(work, "bench", period=period, shim=SHIM, ppm=ppm)
        try:
            dump, probe = MidiDump(server), Probe(PROBE, server)
            program = subprocess.run([PROGRAM, note_string, count], capture_output=True, text=True,
                                     env=dict(server.env, PLINKOTONE_OUTPUT="jack:midi-monitor:input"), check=False)
            received = dump.messages()
            _, measured, _ = probe.result()
        finally:
            server.stop()
        errors = frame_errors(received, expected, server.rate)
        late = program.stderr.strip() or "none"
        print(f"| {ppm:+d} ppm | {period} | {measured:+.0f} ppm | {len(received)} | {max(map(abs, errors))} | {late} |")


if __name__ == "__main__":
    main()
    if SHIM:
        drift_rows()
