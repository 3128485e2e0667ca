"""Rendering to WAV, side by side with FluidSynth's own renderer.

For the riff and for a tune of 2,000 notes: our program rendering to WAV, and
fluidsynth -ni -F rendering our MIDI file of the same tune with the same
SoundFont and settings. Reports the wall-time and peak-memory ratios
(ours / fluidsynth; the goal is below 1.0) and our render speed as a multiple
of real time (the goal is above 300 for the 2,000-note tune), and the CPU time
(user and system, all threads) of both: the program renders on one thread,
FluidSynth's renderer as it comes (its OpenMP team of a thread per core).

    render_bench.py PLINKOTONE [RUNS]
"""
import os
import statistics
import subprocess
import sys
import tempfile
import time
import wave

PROGRAM = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
SOUNDFONT = os.environ.get("PLINKOTONE_SOUNDFONT", "/usr/share/sounds/sf2/TimGM6mb.sf2")
SETTINGS = ["-r", "44100", "-g", "0.5", "-R", "0", "-C", "0", "-o", "synth.polyphony=64", "-o", "synth.cpu-cores=1"]
LONG_TUNE = ("Ch2E 2B 2F#2G 2C 3" * 400, "2000")


def measure(command, env):
    """Wall seconds, peak resident memory (KiB) and CPU seconds of one run."""
    start = time.perf_counter()
    process = subprocess.Popen(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    _, status, usage = os.wait4(process.pid, 0)
    wall = time.perf_counter() - start
    if status != 0:
        sys.exit("failed: %s" % " ".join(command[:3]))
    return wall, usage.ru_maxrss, usage.ru_utime + usage.ru_stime


def bench(name, args, folder):
    env = dict(os.environ, PLINKOTONE_SOUNDFONT=SOUNDFONT)
    midi, ours_wav, theirs_wav = (os.path.join(folder, name + ext) for ext in (".mid", ".wav", "-fs.wav"))
    subprocess.run([PROGRAM, *args], env=dict(env, PLINKOTONE_OUTPUT=midi), check=True, capture_output=True)
    ours, theirs = [], []
    for _ in range(RUNS):  # interleaved, so that both see the same machine
        ours.append(measure([PROGRAM, *args], dict(env, PLINKOTONE_OUTPUT=ours_wav)))
        theirs.append(measure(["fluidsynth", "-ni", "-q", "-F", theirs_wav, *SETTINGS, "-T", "wav", "-O", "s16",
                               SOUNDFONT, midi], env))
    with wave.open(ours_wav) as w:
        seconds = w.getnframes() / w.getframerate()
    our_wall = statistics.median(w for w, _, _ in ours)
    their_wall = statistics.median(w for w, _, _ in theirs)
    our_rss = max(m for _, m, _ in ours)
    their_rss = max(m for _, m, _ in theirs)
    our_cpu = statistics.median(c for _, _, c in ours)
    their_cpu = statistics.median(c for _, _, c in theirs)
    print("%-10s audio %7.1f s | ours %7.3f s %7.0f KiB %6.3f s CPU | fluidsynth -F %7.3f s %7.0f KiB %6.3f s CPU | "
          "time ratio %.2f, memory ratio %.2f, CPU ratio %.2f | %6.0fx real time"
          % (name, seconds, our_wall, our_rss, our_cpu, their_wall, their_rss, their_cpu, our_wall / their_wall,
             our_rss / their_rss, our_cpu / their_cpu, seconds / our_wall))


def main():
    print("SoundFont %s, %d runs each, median wall and CPU time, peak memory" % (SOUNDFONT, RUNS))
    with tempfile.TemporaryDirectory() as folder:
        bench("riff", [], folder)
        bench("2000 notes", list(LONG_TUNE), folder)


if __name__ == "__main__":
    main()
