"""The built-in synthesizer live on the desktop sound servers (a private
PulseAudio daemon and a private PipeWire session with pipewire-pulse):
dropouts, the worst strike offset against the program's own render of the
riff, and the time from the program's start to its first sound, beside
paplay's, idle and under load (the server, the program and the recorder on
two cores with 2 busy processes per core), with and without real-time
scheduling of the program's threads. Without it means as a user with no
rtprio limit and no RealtimeKit (nobody); with it, as root. Needs root.

The start to the first sound is read from the recording's own clock: the
frames that the recorder has written when a player starts, against the
recording's first sound after them. Each run records paplay of a short sound
first, then (2 s later) the player of its row, so that every figure has
paplay's of the same run beside it. The row for paplay of the render shows
paplay's own dropouts. Medians; the recorder asks for RECORDER_MSEC (10).

    live_synth_bench.py PLINKOTONE [RUNS] [pulseaudio|pipewire ...] [--recorder-msec=N]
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

OPTIONS = [a for a in sys.argv[1:] if a.startswith("--")]
ARGS = [a for a in sys.argv[1:] if not a.startswith("--")]
PROGRAM = ARGS[0]
RUNS = int(ARGS[1]) if len(ARGS) > 1 else 3
KINDS = ARGS[2:] or ["pulseaudio", "pipewire"]
RECORDER_MSEC = next((int(o.split("=", 1)[1]) for o in OPTIONS if o.startswith("--recorder-msec=")), 10)
FRAME_BYTES = 4  # s16le, stereo
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]
# The first two cores that the benchmark may run on, and all of them.
ALLOWED_CORES = sorted(os.sched_getaffinity(0))
CORES = ",".join(map(str, ALLOWED_CORES[:2]))
EVERY_CORE = ",".join(map(str, ALLOWED_CORES))


def pin(server, cores):
    for pid in server.pids():
        subprocess.run(["taskset", "-a", "-p", "-c", cores, str(pid)], capture_output=True, check=False)


def recorded_frames(raw):
    return os.path.getsize(raw) // FRAME_BYTES


def play_and_record(server, command, env, raw, marker):
    """Records paplay of `marker` (a short sound), then 2 s later command;
    returns the frames that the recorder had written at each start."""
    recorder = subprocess.Popen(["parec", f"--latency-msec={RECORDER_MSEC}", "-d", "null.monitor",
                                 "--format=s16le",
                                 "--rate=44100", "--channels=2", "--raw", raw], env=server.env)
    time.sleep(1.0)
    at_marker = recorded_frames(raw)
    click = subprocess.Popen(["paplay", "--latency-msec=150", marker], env=server.env)
    time.sleep(2.0)
    at_command = recorded_frames(raw)
    subprocess.run(command, env=env, capture_output=True, timeout=120, check=True)
    click.wait()
    time.sleep(0.3)
    recorder.send_signal(signal.SIGINT)
    recorder.wait()
    return at_marker, at_command


def start_ms(recording, at):
    """The time from a start, `at` frames into the recording, to the first
    sound after it (the recorder's own delay is in paplay's as in ours)."""
    return live_audio.first_sound(live_audio.mono(recording[at:])) * 1000 / live_audio.RATE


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
                players = [("paplay of the render (150 ms)", prefix + ["paplay", "--latency-msec=150", trimmed])]
                players += [("ordinary (nobody)", prefix + NOBODY + [program]), ("real-time (root)", prefix + [program])]
                for label, command in players:
                    gaps, worst, starts, paplays = 0, 0.0, [], []
                    for _ in range(RUNS):
                        at_marker, at_command = play_and_record(server, command, dict(env, PLINKOTONE_OUTPUT="synth"),
                                                                raw, marker)
                        recording = live_audio.read_raw(raw)
                        paplays.append(start_ms(recording, at_marker))
                        starts.append(start_ms(recording, at_command))
                        recording = recording[at_command:]
                        if command[-1] == program:
                            offsets, _, first = live_audio.compare(recording, render)
                            worst = max(worst, max(abs(o) for o in offsets))
                            gaps += len(live_audio.dropouts(recording, render, first))
                        else:
                            first = live_audio.first_sound(live_audio.mono(recording))
                            gaps += len(live_audio.dropouts(recording, render[start:], first))
                    print(f"{kind:10} {'loaded' if loaded else 'idle':6} {label:34} {gaps:8d} "
                          f"{worst if command[-1] == program else float('nan'):8.3f} "
                          f"{statistics.median(starts):8.0f} {statistics.median(paplays):8.0f} "
                          f"{statistics.median(s - p for s, p in zip(starts, paplays)):8.0f}", flush=True)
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
        print(f"{RUNS} run(s) each, the recorder at {RECORDER_MSEC} ms; loaded: everything on cores {CORES} "
              "with 4 busy processes")
        print(f"{'server':10} {'load':6} {'player':34} {'dropouts':>8} {'worst ms':>8} {'start ms':>8} "
              f"{'paplay':>8} {'beyond':>8}  (start to first sound, medians; paplay's in the same runs)", flush=True)
        for kind in KINDS:
            bench(kind, program, work)
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
