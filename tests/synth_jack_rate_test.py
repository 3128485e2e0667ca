"""The built-in synthesizer on JACK servers that do not run at 44.1 kHz: a
JACK dummy server at 48000 Hz, and PipeWire's JACK (pw-jack, in a private
PipeWire session) at its default rate. The synthesizer is recorded from its
own ports and the strikes of the riff at twice its tempo are compared in
time, each within 1.5 ms of its place in the program's 44.1 kHz render. And
dummy servers at 44.1 kHz whose clock runs 1000 ppm fast or slow (the
clock-scaling shim preloaded into jackd alone): a 40-note tune of 10 s
(10 ms of drift by its end, were the program timed by its own clock) matched
note by note against its render, each strike within its 64-frame block. A dummy server at 192000 Hz, twice what
FluidSynth renders at most: rendered at 96000 Hz and doubled, compared as at
48000 (with the riff at its own tempo); at 176400 Hz, refused in one line. The dummy servers are synchronous
(-S), so that on a busy machine a late client's cycle is waited for, not
lost: each strike is judged on its own server's frames, so PipeWire's JACK
runs beside the dummy server at 48000 Hz (two dummy servers at once would
have two JACK clients open at the same moment, which JACK may refuse).

    synth_jack_rate_test.py PROGRAM JACK_RECORDER CLOCK_SHIM
"""
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import unittest

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_audio  # noqa: E402
import processes  # noqa: E402
import sound_servers  # noqa: E402
from jack_tools import JackServer, jack_missing  # noqa: E402

SHIM = sys.argv.pop(3)
RECORDER = sys.argv.pop(2)
PROGRAM = sys.argv.pop(1)
# FluidSynth starts notes on 64-frame blocks: 1.45 ms at 44.1 kHz, 1.33 ms at
# 48 kHz, so a strike of the render and of the stream may be that far apart.
TOLERANCE_MS = 1.5


def at_render_rate(recording, rate):
    """The recording resampled to the render's rate (linear: enough to place
    a 60 ms window)."""
    mono = recording.astype(float).mean(axis=1)
    times = np.arange(int(len(mono) * live_audio.RATE / rate)) * rate / live_audio.RATE
    resampled = np.interp(times, np.arange(len(mono)), mono)
    return np.repeat(resampled[:, None], 2, axis=1)


class SynthOnJackAtOtherRates(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        os.chmod(cls.work, 0o700)
        renders = []
        for name, tune in (("fast-riff.wav", live_audio.FAST_RIFF), ("riff.wav", ())):
            render = os.path.join(cls.work, name)
            env = dict(os.environ, PLINKOTONE_OUTPUT=render, PLINKOTONE_SOUNDFONT=sound_servers.SOUNDFONT)
            subprocess.run([PROGRAM, *tune], env=env, capture_output=True, check=True)
            renders.append(live_audio.read_wav(render))
        cls.render, cls.riff_render = renders

    def record(self, env, prefix, rate, what, tune=live_audio.FAST_RIFF, render=None,
               strikes=live_audio.FAST_RIFF_STRIKE_UNITS, tolerance_ms=TOLERANCE_MS, seconds=8):
        raw = os.path.join(self.work, f"jack-{rate}-{abs(hash(what))}.raw")
        recorder = subprocess.Popen(prefix + [RECORDER, "Plinkotone", raw, str(seconds)], env=env,
                                    stdout=subprocess.PIPE, text=True)
        self.addCleanup(processes.stop, recorder)
        self.assertEqual(recorder.stdout.readline().strip(), "ready")
        result = subprocess.run(prefix + [PROGRAM, *tune], env=dict(env, PLINKOTONE_OUTPUT="synth"),
                                capture_output=True, text=True, timeout=seconds + 60, check=False)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=30)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        recording = at_render_rate(live_audio.read_raw(raw), rate)
        offsets, fits, first = live_audio.compare(recording, self.render if render is None else render, strikes)
        worst = max(abs(o) for o in offsets)
        print(f"{what}: {len(offsets)} strikes within {worst:.3f} ms of the render, lowest fit {min(fits):.3f}")
        self.assertLessEqual(worst, tolerance_ms, ["%.2f" % o for o in offsets])
        # Rendered at another rate and resampled, the sound is alike, not the same.
        self.assertGreater(min(fits), 0.8, fits)

    def side_by_side(self, cases):
        """Runs each (name, check) in a thread of its own, and reports each as
        a subtest."""
        with concurrent.futures.ThreadPoolExecutor(len(cases)) as pool:
            running = [(name, pool.submit(check)) for name, check in cases]
            for name, done in running:
                with self.subTest(name):
                    done.result()

    def at_48000(self):
        with JackServer(self.work, "rate", rate=48000, sync=True) as server:
            self.record(server.env, [], 48000, "JACK dummy server at 48000 Hz")

    def at_192000_twice_the_synthesizers_highest(self):
        # FluidSynth renders at 96000 Hz at most: the program renders at that
        # and doubles it, so the riff keeps its pitch and its places. The
        # riff at its own tempo: at twice that, the doubled sound, brought
        # down to 44.1 kHz here without a filter, places two of its strikes
        # by their neighbours' tails (the same wrong places in every run).
        with JackServer(self.work, "synth-drift", rate=192000, period=1024, sync=True) as server:
            self.record(server.env, [], 192000, "JACK dummy server at 192000 Hz", (), self.riff_render,
                        live_audio.RIFF_STRIKE_UNITS, seconds=14)

    def pipewire_jack_at_its_default_rate(self):
        if shutil.which("pw-jack") is None:
            self.skipTest("pw-jack is missing (apt-get install pipewire-jack)")
        with sound_servers.PipeWireSession(os.path.join(self.work, "pipewire")) as session:
            # PulseAudio out of reach: the synthesizer takes PipeWire's JACK.
            env = dict(session.env, PULSE_SERVER="unix:/nonexistent")
            rate = int(subprocess.run(["pw-jack", "sh", "-c", "jack_samplerate"], env=env, capture_output=True,
                                      text=True, check=False).stdout.strip() or 48000)
            self.record(env, ["pw-jack"], rate, f"PipeWire's JACK at {rate} Hz")

    def test_riff_at_other_rates(self):
        # Two JACK dummy servers at once would have two clients open at the
        # same moment, which JACK's library may refuse: each has the
        # machine's JACK to itself, PipeWire's JACK beside the first.
        self.side_by_side([("48000 Hz", self.at_48000), ("PipeWire's JACK", self.pipewire_jack_at_its_default_rate)])
        with self.subTest("192000 Hz"):
            self.at_192000_twice_the_synthesizers_highest()

    def test_jack_dummy_server_above_the_synthesizers_rates_is_refused(self):
        # 176400 Hz: above FluidSynth's highest and not twice it. No sound
        # then, and one line that says why.
        server = JackServer(self.work, "rate", rate=176400, period=1024, sync=True)
        try:
            env = dict(server.env, PLINKOTONE_OUTPUT="synth", PULSE_SERVER="unix:/nonexistent")
            result = subprocess.run([PROGRAM, "A 4", "1"], env=env, capture_output=True, text=True, timeout=60,
                                    check=False)
        finally:
            server.stop()
        said = [line for line in result.stderr.splitlines() if "176400" in line]
        print(f"JACK dummy server at 176400 Hz: exit {result.returncode}, {said}")
        self.assertNotEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertEqual(said, ["plinkotone:   jack: the JACK server runs at 176400 Hz, and the built-in synthesizer "
                                "renders at 96000 Hz at most (it would sound too high)"], result.stderr)

    def test_server_clock_fast_or_slow(self):
        count = 40
        tune = ["".join(["C 4", "D 4", "E 4", "F 4", "G 4", "A 4", "B 4", "C 5"][k % 8] for k in range(count)),
                str(count), "2"]
        path = os.path.join(self.work, "scale.wav")
        subprocess.run([PROGRAM, *tune], env=dict(os.environ, PLINKOTONE_OUTPUT=path,
                                                   PLINKOTONE_SOUNDFONT=sound_servers.SOUNDFONT),
                       capture_output=True, check=True)
        render = live_audio.read_wav(path)
        block_ms = 64 * 1000 / live_audio.RATE

        def drifting(ppm, period, name):
            with JackServer(self.work, name, period=period, shim=SHIM, ppm=ppm, sync=True) as server:
                self.record(server.env, [], live_audio.RATE, f"server clock {ppm:+d} ppm, period {period}",
                            tune, render, [25 * k for k in range(count)], block_ms, seconds=count / 4 + 6)

        for ppm, period in ((1000, 1024), (-1000, 256)):
            with self.subTest(ppm=ppm, period=period):
                drifting(ppm, period, "synth-drift")


if __name__ == "__main__":
    if missing := jack_missing():
        print(f"skipped: {missing}")
        sys.exit(77)
    if not os.path.exists(sound_servers.SOUNDFONT):
        print(f"skipped: no {sound_servers.SOUNDFONT} (apt-get install timgm6mb-soundfont)")
        sys.exit(77)
    unittest.main(verbosity=2)
