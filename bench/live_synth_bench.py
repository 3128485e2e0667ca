"""The built-in synthesizer live on the desktop sound servers (a private
PulseAudio daemon and a private PipeWire session with pipewire-pulse):
dropouts, the worst strike offset against the program's own render of the
riff, and the time from the program's start to its first sound, beyond
paplay's (a short paplay marker 3 s before each run puts the two starts in
one recording; the row for paplay of the render shows the method's own zero), idle and under load (the
server, the program and the recorder on two cores with 2 busy processes per
core), with and without real-time scheduling of the program's threads.
Without it means as a user with no rtprio limit and no RealtimeKit (nobody);
with it, as root. Needs root.

    live_synth_bench.py PLINKOTONE [RUNS] [pulseaudio|pipewire ...]
"""
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time
import wave

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import live_audio  # noqa: E402
import sound_servers  # noqa: E402

PROGRAM = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
KINDS = sys.argv[3:] or ["pulseaudio", "pipewire"]
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
# The first two cores that the benchmark may run on, and all of them.
ALLOWED_CORES = sorted(os.sched_getaffinity(0))
CORES = ",".join(map(str, ALLOWED_CORES[:2]))
EVERY_CORE = ",".join(map(str, ALLOWED_CORES))


def pin(server, cores):
    for pid in server.pids():
        subprocess.run(["taskset", "-a", "-p", "-c", cores, str(pid)], capture_output=True, check=False)


def play_and_record(server, command, env, raw, marker):
    """Records paplay of `marker` (a short sound), then 3 s later command;
    returns the seconds between the two starts."""
    # The server's own recorder latency (PipeWire's would otherwise set the
    # graph's cycle to 5 ms; see tests/sound_servers.py).
    recorder = subprocess.Popen(["parec", f"--latency-msec={server.recorder_latency_msec}", "-d", "null.monitor",
                                 "--format=s16le",
                                 "--rate=44100", "--channels=2", "--raw", raw], env=server.env)
    time.sleep(1.0)
    first = time.monotonic()
    click = subprocess.Popen(["paplay", "--latency-msec=150", marker], env=server.env)
    time.sleep(3.0)
    between = time.monotonic() - first
    subprocess.run(command, env=env, capture_output=True, timeout=120, check=True)
    click.wait()
    time.sleep(0.3)
    recorder.send_signal(signal.SIGINT)
    recorder.wait()
    return between


def start_ms(raw, between):
    """How much later than paplay's the command's first sound comes after
    its start (the monitor's own delay and paplay's are in both alike)."""
    recording = live_audio.mono(live_audio.read_raw(raw))
    click = live_audio.first_sound(recording)
    later = click + int(2.0 * live_audio.RATE)  # past the marker's end
    sound = later + live_audio.first_sound(recording[later:])
    return ((sound - click) / live_audio.RATE - between) * 1000


def bench(kind, program, work):
    folder = os.path.join(work, kind)
    os.makedirs(folder)
    os.chmod(folder, 0o755)
    server = sound_servers.SERVERS[kind](folder)
    try:
        # nobody reaches the server's socket.
        for path in (folder, os.path.join(folder, "pulse")):
            os.chmod(path, 0o755)
        os.chmod(os.path.join(folder, "pulse", "native"), 0o777)
        env = dict(server.env)
        render_path = os.path.join(folder, "riff.wav")
        subprocess.run([program], env=dict(env, PLINKOTONE_OUTPUT=render_path), capture_output=True, check=True)
        render = live_audio.read_wav(render_path)
        # paplay of the render, with the render's own lead-in of silence cut.
        start = live_audio.first_sound(live_audio.mono(render))
        trimmed = os.path.join(folder, "trimmed.wav")
        with wave.open(trimmed, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(live_audio.RATE)
            w.writeframes(render[start:].tobytes())
        raw = os.path.join(folder, "live.raw")
        marker = os.path.join(folder, "marker.wav")
        with wave.open(marker, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(live_audio.RATE)
            w.writeframes(render[start:start + live_audio.RATE // 5].tobytes())
        for loaded in (False, True):
            busy = [subprocess.Popen(["taskset", "-c", CORES, "sh", "-c", "while :; do :; done"])
                    for _ in range(4)] if loaded else []
            prefix = ["taskset", "-c", CORES] if loaded else []
            if loaded:
                pin(server, CORES)
            try:
                starts = [start_ms(raw, play_and_record(server, prefix + ["paplay", "--latency-msec=150", trimmed],
                                                        env, raw, marker)) for _ in range(RUNS)]
                print(f"{kind:10} {'loaded' if loaded else 'idle':6} {'paplay of the render (150 ms)':34} "
                      f"{'':>8} {'':>8} {statistics.median(starts):8.0f}")
                for real_time in (False, True):
                    gaps, worst, starts = 0, 0.0, []
                    for _ in range(RUNS):
                        command = prefix + ([] if real_time else NOBODY) + [program]
                        between = play_and_record(server, command, dict(env, PLINKOTONE_OUTPUT="synth"), raw, marker)
                        recording = live_audio.read_raw(raw)
                        marked = live_audio.first_sound(live_audio.mono(recording)) + 2 * live_audio.RATE
                        recording = recording[marked:]
                        offsets, _, first = live_audio.compare(recording, render)
                        gaps += len(live_audio.dropouts(recording, render, first))
                        worst = max(worst, max(abs(o) for o in offsets))
                        starts.append(start_ms(raw, between))
                    label = "real-time (root)" if real_time else "ordinary (nobody)"
                    print(f"{kind:10} {'loaded' if loaded else 'idle':6} {label:34} {gaps:8d} {worst:8.3f} "
                          f"{statistics.median(starts):8.0f}")
            finally:
                for process in busy:
                    process.kill()
                    process.wait()
                pin(server, EVERY_CORE)
    finally:
        server.stop()


def main():
    if os.geteuid() != 0:
        sys.exit("live_synth_bench.py runs as root (it also plays as nobody)")
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    program = os.path.join(work, "plinkotone")
    shutil.copy(PROGRAM, program)
    try:
        print(f"{RUNS} run(s) each; loaded: everything on cores {CORES} with 4 busy processes")
        print(f"{'server':10} {'load':6} {'player':34} {'dropouts':>8} {'worst ms':>8} {'start ms':>8}  "
              "(start: beyond paplay's, median)")
        for kind in KINDS:
            bench(kind, program, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
