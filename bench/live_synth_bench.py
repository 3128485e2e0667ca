"""The built-in synthesizer live on PulseAudio: dropouts and the worst strike
offset against the program's own render of the riff, idle and under load
(2 busy processes per core), with and without real-time scheduling of the
program's threads. Without it means as a user with no rtprio limit and no
RealtimeKit (nobody); with it, as root. Needs root and pulseaudio.

    live_synth_bench.py PLINKOTONE [RUNS]
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests"))
import live_audio  # noqa: E402

PROGRAM = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 3
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
NOBODY = ["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups"]


def main():
    if os.geteuid() != 0:
        sys.exit("live_synth_bench.py runs as root (it also plays as nobody)")
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    program = os.path.join(work, "plinkotone")
    shutil.copy(PROGRAM, program)
    socket = os.path.join(work, "native")
    env = dict(os.environ, XDG_RUNTIME_DIR=work, HOME=work, PULSE_SERVER="unix:" + socket,
               PLINKOTONE_SOUNDFONT=SOUNDFONT, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent")
    for name in ("PLINKOTONE_OUTPUT", "JACK_DEFAULT_SERVER"):
        env.pop(name, None)
    server = subprocess.Popen(["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
                               "-L", f"module-native-protocol-unix auth-anonymous=1 socket={socket}",
                               "-L", "module-null-sink sink_name=null rate=44100"],
                              env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        for _ in range(200):
            if os.path.exists(socket):
                break
            time.sleep(0.05)
        time.sleep(0.3)
        os.chmod(socket, 0o777)
        render_path = os.path.join(work, "riff.wav")
        subprocess.run([program], env=dict(env, PLINKOTONE_OUTPUT=render_path), capture_output=True, check=True)
        render = live_audio.read_wav(render_path)
        print(f"{'condition':56} {'dropouts':>8} {'worst strike ms':>16}")
        for loaded in (False, True):
            for real_time in (False, True):
                busy = [subprocess.Popen(["sh", "-c", "while :; do :; done"])
                        for _ in range(2 * os.cpu_count())] if loaded else []
                gaps, worst = 0, 0.0
                try:
                    for run in range(RUNS):
                        raw = os.path.join(work, "live.raw")
                        recorder = subprocess.Popen(["parec", "--latency-msec=5", "-d", "null.monitor",
                                                     "--format=s16le", "--rate=44100", "--channels=2", "--raw", raw],
                                                    env=env)
                        time.sleep(0.3)
                        command = ([] if real_time else NOBODY) + [program]
                        subprocess.run(command, env=dict(env, PLINKOTONE_OUTPUT="synth"), capture_output=True,
                                       timeout=120, check=True)
                        time.sleep(0.3)
                        recorder.send_signal(signal.SIGINT)
                        recorder.wait()
                        recording = live_audio.read_raw(raw)
                        offsets, _, first = live_audio.compare(recording, render)
                        gaps += len(live_audio.dropouts(recording, render, first))
                        worst = max(worst, max(abs(o) for o in offsets))
                finally:
                    for process in busy:
                        process.kill()
                        process.wait()
                label = (f"{'2 busy processes per core' if loaded else 'idle'}, "
                         f"{'real-time (root)' if real_time else 'ordinary (nobody)'}, {RUNS} run(s)")
                print(f"{label:56} {gaps:8d} {worst:16.3f}")
    finally:
        server.send_signal(signal.SIGTERM)
        server.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
