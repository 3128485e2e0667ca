"""Voluntary context switches of the built-in synthesizer's threads while the
riff plays: on a private PulseAudio daemon's null sink and on a JACK dummy
server (48000 Hz, period 1024). Each thread's count is read from
/proc/PID/task/TID/status every 10 ms while the program runs (the last
reading of each thread counts); per block is that count over the blocks the
stream ran, from the time it played (the program's run less its start-up
before the first block) at the stream's block size.

    synth_switches_bench.py PLINKOTONE [RUNS] [pulseaudio] [jack]

The JACK part under `flock /tmp/plinkotone-jack.lock`.
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import sound_servers  # noqa: E402
from jack_tools import JackServer  # noqa: E402

PROGRAM = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
KINDS = sys.argv[3:] or ["pulseaudio", "jack"]


def thread_counts(pid):
    """{tid: (name, voluntary switches)} of the process, now."""
    counts = {}
    try:
        tids = os.listdir(f"/proc/{pid}/task")
    except OSError:
        return counts
    for tid in tids:
        try:
            with open(f"/proc/{pid}/task/{tid}/comm", encoding="utf-8") as f:
                name = f.read().strip()
            with open(f"/proc/{pid}/task/{tid}/status", encoding="utf-8") as f:
                switches = next(int(line.split()[1]) for line in f if line.startswith("voluntary_ctxt_switches"))
        except (OSError, StopIteration):
            continue
        counts[tid] = (name, switches)
    return counts


def one_run(env):
    """{thread kind: switches}, and the seconds from the first block on."""
    last = {}
    started = time.monotonic()
    process = subprocess.Popen([PROGRAM], env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    first_block = None
    while process.poll() is None:
        now = thread_counts(process.pid)
        if first_block is None and len(now) > 1:
            first_block = time.monotonic()
        last.update(now)
        time.sleep(0.01)
    ended = time.monotonic()
    assert process.returncode == 0, process.returncode
    kinds = {}
    main = last.get(str(process.pid), ("", 0))[0]
    for tid, (name, switches) in last.items():
        # JACK's process thread keeps the program's name; FluidSynth's
        # PulseAudio thread is "pulse-audio", libpulse's "threaded-ml".
        kind = "playback (main)" if tid == str(process.pid) else "JACK process" if name == main else name
        kinds[kind] = kinds.get(kind, 0) + switches
    return kinds, ended - (first_block or started)


def bench(label, env, blocks_per_second):
    rows = {}
    for _ in range(RUNS):
        kinds, seconds = one_run(env)
        for kind, switches in kinds.items():
            rows.setdefault(kind, []).append(switches / (seconds * blocks_per_second))
    for kind, values in sorted(rows.items()):
        print(f"{label:34} {kind:18} {statistics.median(values):8.2f} per block "
              f"(runs {', '.join(f'{v:.2f}' for v in values)})", flush=True)


def main():
    work = tempfile.mkdtemp()
    os.chmod(work, 0o700)
    try:
        print(f"{RUNS} run(s) of the riff each; voluntary context switches per stream block, medians")
        if "pulseaudio" in KINDS:
            os.makedirs(os.path.join(work, "pulse"))
            with sound_servers.PulseAudioServer(os.path.join(work, "pulse")) as server:
                # FluidSynth's PulseAudio driver writes 2048 frames at 44100 Hz.
                bench("PulseAudio null sink, 2048 frames", dict(server.env, PLINKOTONE_OUTPUT="synth"), 44100 / 2048)
        if "jack" not in KINDS:
            return
        with JackServer(work, "bench", rate=48000, period=1024) as server:
            bench("JACK dummy 48000 Hz, period 1024", dict(server.env, PLINKOTONE_OUTPUT="synth",
                                                            PULSE_SERVER="unix:/nonexistent"), 48000 / 1024)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
