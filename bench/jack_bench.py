"""JACK MIDI on a private JACK server (dummy driver, 44100 Hz, 256-frame
periods): the time from starting the program until it hands its first message
to JACK (which sends it one cycle, 5.8 ms, later), and the frame error of
every message of the riff against its exact time (relative to the first
message), over several runs.

With the clock-scaling shim and the probe (built in tests/), rows for servers
whose clock runs fast or slow: a 30.5 s tune per row, its worst frame error
and its late messages.

    jack_bench.py PLINKOTONE [RUNS [CLOCK_SHIM JACK_PROBE]]

With --load JACK_PROBE JACK_SENDER: the server, the program and four busy
loops on 2 cores (taskset), at periods 16 and 32: a 600-note tune at tempo
factor 10 (30 s) from the program, and the same messages from a plain JACK
sender (tests/jack_sender.cpp), each alone into the probe: the messages that
arrived, the cycles the server found the client "not finished" (and the
probe, the receiver), the exit
status and what the program said. Then the riff at periods 1024 and 256:
the program's voluntary context switches (getrusage) per server cycle.

    jack_bench.py PLINKOTONE --load JACK_PROBE JACK_SENDER

The two cores are 0 and 1 unless PLINKOTONE_BENCH_CORES names others
(taskset's list, "4,5").
"""
import os
import signal
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
from jack_tools import UNIT, JackServer, MidiDump, Probe, frame_errors, listed_messages, plain_tune, riff  # noqa: E402

PROGRAM = sys.argv[1]
LOAD = sys.argv[2:3] == ["--load"]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 and not LOAD else 5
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


def not_finished(server, client):
    with open(server.log, encoding="utf-8", errors="replace") as log:
        return sum(1 for line in log if "not finished" in line and client in line)


def load_rows(probe_binary, sender_binary):
    work = tempfile.mkdtemp()
    note_string, count, _ = plain_tune(600)
    schedule = [(unit, list(message)) for unit, message in listed_messages(PROGRAM, [note_string, count, "10"], work)]
    cores = os.environ.get("PLINKOTONE_BENCH_CORES", "0,1")
    print("| period | sender | messages arrived | \"not finished\" cycles | the receiver's | exit | said |")
    print("|---|---|---|---|---|---|---|")
    for period in (16, 32):
        for who in ("the program", "a plain sender"):
            server = JackServer(work, "bench", period=period)
            loops = []
            try:
                subprocess.run(["taskset", "-a", "-pc", cores, str(server.process.pid)], capture_output=True,
                               check=True)
                loops = [subprocess.Popen(["taskset", "-c", cores, sys.executable, "-c", "while True: pass"])
                         for _ in range(4)]
                probe = Probe(probe_binary, server)
                if who == "the program":
                    run = subprocess.run(["taskset", "-c", cores, PROGRAM, note_string, count, "10"],
                                         env=dict(server.env, PLINKOTONE_OUTPUT="jack:probe"), capture_output=True,
                                         text=True, check=False)
                    status, said, client = run.returncode, run.stderr.strip().splitlines()[1:], "Plinkotone"
                else:
                    sender = subprocess.Popen(["taskset", "-c", cores, sender_binary, "probe:midi_in"],
                                              env=server.env, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                              text=True)
                    sender.stdin.write("".join(f"{u * server.rate // 100} {m[0]} {m[1]} {m[2] if len(m) > 2 else 0}\n"
                                               for u, m in schedule))
                    sender.stdin.close()
                    sender.stdout.readline()
                    sender.send_signal(signal.SIGUSR1)
                    sender.stdout.readline()
                    sender.terminate()
                    status, said, client = sender.wait(), [], "sender"
                _, _, arrived = probe.result()
            finally:
                for loop in loops:
                    loop.kill()
                    loop.wait()
                server.stop()
            print(f"| {period} | {who} | {arrived} of {len(schedule)} | {not_finished(server, client)} | "
                  f"{not_finished(server, 'probe')} | {status} | "
                  f"{'; '.join(said) or '-'} |")
    print()
    print("| period | riff's time | server cycles | voluntary context switches | per cycle |")
    print("|---|---|---|---|---|")
    for period in (1024, 256):
        server = JackServer(work, "bench", period=period)
        try:
            probe = Probe(probe_binary, server)
            begin = time.monotonic()
            program = subprocess.Popen([PROGRAM], env=dict(server.env, PLINKOTONE_OUTPUT="jack:probe"),
                                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
            _, _, usage = os.wait4(program.pid, 0)
            seconds = time.monotonic() - begin
            probe.result()
        finally:
            server.stop()
        cycles = seconds * server.rate / period
        print(f"| {period} | {seconds:.2f} s | {cycles:.0f} | {usage.ru_nvcsw} | {usage.ru_nvcsw / cycles:.1f} |")


if __name__ == "__main__":
    if LOAD:
        load_rows(sys.argv[3], sys.argv[4])
        sys.exit(0)
    main()
    if SHIM:
        drift_rows()
