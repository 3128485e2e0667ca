"""The built-in synthesizer's renders, checked as audio.

The riff is rendered to WAV and analysed: length, loudness, the onset of
every note and chord, and the pitches. FluidSynth's own renderer
(fluidsynth -F), given our MIDI file and the same SoundFont and settings, is
the oracle the render is compared with.
"""
import os
import subprocess
import sys
import tempfile
import unittest
import wave

import numpy as np

PROGRAM = sys.argv.pop(1)
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
# The synthesizer's fixed settings (midi/backends/synth/synth_engine.cpp).
ORACLE_SETTINGS = ["-r", "44100", "-g", "0.5", "-R", "0", "-C", "0", "-o", "synth.polyphony=64",
                   "-o", "synth.cpu-cores=1"]
RATE = 44100
UNIT = 441  # frames per delay unit (10 ms)

# The riff's strikes: (unit, what is struck, fundamental in Hz).
E2, FS2, G2, C3, B2 = 82.41, 92.50, 98.00, 130.81, 123.47
HALF = [(50 * k, "chord", E2) for k in range(5)] + [(250, "F#2", FS2), (300, "G 2", G2), (350, "C 3", C3)]
STRIKES = HALF + [(400 + u, what, f) for u, what, f in HALF]


def run(args, output, soundfont=SOUNDFONT):
    env = dict(os.environ, PLINKOTONE_OUTPUT=output, PLINKOTONE_SOUNDFONT=soundfont)
    result = subprocess.run([PROGRAM, *args], env=env, capture_output=True, check=False)
    result.stdout, result.stderr = result.stdout.decode(), result.stderr.decode()
    return result


def load(path):
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, RATE, 2)
        frames = np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
    return frames.astype(float).mean(axis=1) / 32768


def onset_lag(signal, template, at, search=range(-132, 265)):
    """Lag in frames at which template (a note struck at frame 0) best fits signal near frame `at`."""
    norm = np.linalg.norm(template)
    best, lag = -2.0, None
    for k in search:
        if at + k < 0:
            continue
        window = signal[at + k:at + k + len(template)]
        score = window @ template / (np.linalg.norm(window) * norm + 1e-12)
        if score > best:
            best, lag = score, k
    return lag


def fundamental(segment, low=60, high=400):
    """Harmonic product spectrum over three harmonics."""
    size = 1 << 18
    spectrum = np.abs(np.fft.rfft(segment * np.hanning(len(segment)), size))
    freqs = np.fft.rfftfreq(size, 1 / RATE)
    product = spectrum.copy()
    for h in (2, 3):
        product[:len(spectrum) // h] *= spectrum[::h][:len(spectrum) // h]
    band = (freqs >= low) & (freqs <= high)
    return freqs[band][np.argmax(product[band])]


def spectrum_peak_near(segment, frequency):
    size = 1 << 18
    spectrum = np.abs(np.fft.rfft(segment * np.hanning(len(segment)), size))
    freqs = np.fft.rfftfreq(size, 1 / RATE)
    near = (freqs > frequency * 0.98) & (freqs < frequency * 1.02)
    return spectrum[near].max() / spectrum[(freqs > 50) & (freqs < 2000)].max()


class SynthRender(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.dir = tempfile.TemporaryDirectory()
        cls.riff_path = cls.path("riff.wav")
        result = run([], cls.riff_path)
        assert result.returncode == 0, result.stdout + result.stderr
        cls.riff = load(cls.riff_path)
        # Each strike alone, rendered the same way, is the template of its onset.
        cls.templates = {}
        for what, args in (("chord", ["Ch2E 2B 2", "2"]), ("F#2", ["F#2", "1"]), ("G 2", ["G 2", "1"]),
                           ("C 3", ["C 3", "1"])):
            path = cls.path("alone.wav")
            assert run(args, path).returncode == 0
            cls.templates[what] = load(path)[:int(0.03 * RATE)]

    @classmethod
    def tearDownClass(cls):
        cls.dir.cleanup()

    @classmethod
    def path(cls, name):
        return os.path.join(cls.dir.name, name)

    def test_length_and_loudness(self):
        frames = len(self.riff)
        self.assertGreaterEqual(frames, 850 * UNIT)
        self.assertLessEqual(frames, 850 * UNIT + 2 * RATE + UNIT)
        rms = np.sqrt(np.mean(self.riff ** 2))
        self.assertGreater(rms, 0.01)
        self.assertLess(np.abs(self.riff).max(), 1.0)
        tail = self.riff[-UNIT:]
        self.assertLess(np.abs(tail).max(), 0.01, "the release tail ends in near silence")

    def test_every_onset_within_2_ms(self):
        lags = [onset_lag(self.riff, self.templates[what], unit * UNIT) for unit, what, _ in STRIKES]
        print("onset lags in frames:", lags)
        for (unit, what, _), lag in zip(STRIKES, lags):
            self.assertLessEqual(abs(lag), 0.002 * RATE, "%s at unit %d: %d frames off" % (what, unit, lag))

    def test_pitches(self):
        for unit, what, frequency in STRIKES:
            segment = self.riff[unit * UNIT + 441:unit * UNIT + 22 * UNIT]
            if what == "chord":
                self.assertGreater(spectrum_peak_near(segment, E2), 0.1, "E2 at unit %d" % unit)
                self.assertGreater(spectrum_peak_near(segment, B2), 0.1, "B2 at unit %d" % unit)
            else:
                found = fundamental(self.riff[unit * UNIT + 441:unit * UNIT + 48 * UNIT])
                self.assertAlmostEqual(found, frequency, delta=frequency * 0.02, msg="%s at unit %d" % (what, unit))

    def test_renders_repeat_bit_for_bit(self):
        again = self.path("again.wav")
        self.assertEqual(run([], again).returncode, 0)
        with open(again, "rb") as a, open(self.riff_path, "rb") as b:
            self.assertEqual(a.read(), b.read())

    def oracle(self, args, name):
        """Our MIDI file of the tune, rendered by fluidsynth -F with our settings."""
        midi, wav = self.path(name + ".mid"), self.path(name + ".wav")
        self.assertEqual(run(args, midi).returncode, 0)
        subprocess.run(["fluidsynth", "-ni", "-q", "-F", wav, *ORACLE_SETTINGS, "-T", "wav", "-O", "s16",
                        SOUNDFONT, midi], check=True, capture_output=True)
        return load(wav)

    def test_same_samples_as_fluidsynths_renderer(self):
        # A chord struck at time 0: the oracle's player starts one 64-frame block
        # late, and then every sample is the same until the first release.
        ours_path = self.path("chord.wav")
        self.assertEqual(run(["Ch2E 2B 2", "2"], ours_path).returncode, 0)
        ours, theirs = load(ours_path), self.oracle(["Ch2E 2B 2", "2"], "chord-oracle")
        compared = 50 * UNIT - 300  # the oracle's player releases up to 5 ms early
        difference = np.abs(ours[:compared] - theirs[64:64 + compared]).max()
        self.assertEqual(difference, 0.0)

    def test_riff_agrees_with_fluidsynths_renderer(self):
        oracle = self.oracle([], "riff-oracle")
        # The oracle's player rounds its clock to the nearest 10 ms tick, so it
        # fires each event up to 5 ms early, on its own 64-frame blocks; a wider
        # search would find the same note one period away.
        offsets, similarity = [], []
        for unit, what, _ in STRIKES:
            at = unit * UNIT
            ours = at + onset_lag(self.riff, self.templates[what], at)
            theirs = at + onset_lag(oracle, self.templates[what], at, range(-260, 140))
            offsets.append((theirs - ours) / RATE * 1000)
            a = np.abs(np.fft.rfft(self.riff[ours:ours + 20 * UNIT]))
            b = np.abs(np.fft.rfft(oracle[theirs:theirs + 20 * UNIT]))
            similarity.append(a @ b / np.linalg.norm(a) / np.linalg.norm(b))
        n = min(len(self.riff), len(oracle))
        level = 20 * np.log10(np.sqrt(np.mean(self.riff[:n] ** 2)) / np.sqrt(np.mean(oracle[:n] ** 2)))
        print("against fluidsynth -F: onset offsets %.2f..%.2f ms, spectral similarity %.4f..%.4f, level %+.3f dB"
              % (min(offsets), max(offsets), min(similarity), max(similarity), level))
        self.assertTrue(all(-6.0 < o < 2.0 for o in offsets), offsets)
        # What differs is where earlier notes' releases fall under the new note.
        self.assertGreater(min(similarity), 0.97)
        self.assertLess(abs(level), 0.1)

    def test_flac_and_ogg(self):
        for name, magic in (("riff.flac", b"fLaC"), ("riff.OGG", b"OggS")):
            path = self.path(name)
            self.assertEqual(run(["F#2G 2C 3", "3"], path).returncode, 0)
            with open(path, "rb") as f:
                self.assertEqual(f.read(4), magic)
            seconds = float(subprocess.run(["soxi", "-D", path], capture_output=True, text=True, check=True).stdout)
            self.assertGreaterEqual(seconds, 2.0)
            self.assertLessEqual(seconds, 4.05)

    def test_failures_leave_nothing_behind(self):
        not_a_soundfont = self.path("fake.sf2")
        with open(not_a_soundfont, "w") as f:
            f.write("not a SoundFont\n")
        target = self.path("kept.wav")
        cases = [
            ({"soundfont": self.path("missing.sf2")}, target, 6, "No SoundFont at " + self.path("missing.sf2")),
            ({"soundfont": not_a_soundfont}, target, 6, "not a SoundFont"),
            ({}, self.path("no/such/folder/t.wav"), 1, "No such file or directory"),
            ({}, self.path("t.mp3"), 2, "t.mp3 names no output"),
        ]
        for options, output, status, message in cases:
            with open(target, "wb") as f:
                f.write(b"old")
            before = sorted(os.listdir(self.dir.name))
            result = run(["C 4", "1"], output, **options)
            self.assertEqual(result.returncode, status, result.stdout + result.stderr)
            self.assertIn(message, result.stdout + result.stderr)
            self.assertIn("Error opening the default MIDI Out device!\r\n", result.stdout)
            self.assertEqual(sorted(os.listdir(self.dir.name)), before)
            with open(target, "rb") as f:
                self.assertEqual(f.read(), b"old")


if __name__ == "__main__":
    unittest.main(verbosity=2)
