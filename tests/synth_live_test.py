"""The built-in synthesizer in real time, heard through a real PulseAudio
server: the riff played live, recorded from a null sink's monitor, against
the program's own file render of the riff. No dropout, and every strike
within 2 ms of the render's timing, in each of 3 runs. The recording chain
is checked first with the render itself, played by paplay.

    synth_live_test.py PROGRAM
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_audio  # noqa: E402

PROGRAM = sys.argv.pop(1)
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
RUNS = 3


class PulseAudioServer:
    """A private server with one null sink, its state in a folder of its own."""

    def __init__(self, folder):
        self.folder = folder
        self.env = dict(os.environ, XDG_RUNTIME_DIR=folder, HOME=folder, PULSE_SERVER=f"unix:{folder}/pulse/native",
                        PLINKOTONE_SOUNDFONT=SOUNDFONT)
        for name in ("PLINKOTONE_OUTPUT", "JACK_DEFAULT_SERVER", "DISPLAY"):
            self.env.pop(name, None)
        self.process = subprocess.Popen(
            ["pulseaudio", "-n", "--daemonize=no", "--exit-idle-time=-1", "--use-pid-file=no",
             "-L", "module-native-protocol-unix", "-L", "module-null-sink sink_name=null rate=44100"],
            env=self.env, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        for _ in range(200):
            if subprocess.run(["pactl", "info"], env=self.env, capture_output=True, check=False).returncode == 0:
                return
            time.sleep(0.05)
        self.stop()
        raise RuntimeError("the PulseAudio server did not start: " + self.process.stderr.read().decode())

    def record(self, command, path, env=None):
        """Records the sink's monitor while command runs; returns the command's result."""
        recorder = subprocess.Popen(["parec", "--latency-msec=5", "-d", "null.monitor", "--format=s16le",
                                     "--rate=44100", "--channels=2", "--raw", path], env=self.env)
        time.sleep(0.3)
        try:
            result = subprocess.run(command, env=env or self.env, capture_output=True, text=True, timeout=60,
                                    check=False)
            time.sleep(0.3)
        finally:
            recorder.send_signal(signal.SIGINT)
            recorder.wait(timeout=10)
        return result

    def stop(self):
        self.process.send_signal(signal.SIGTERM)
        try:
            self.process.wait(timeout=10)
        except subprocess.TimeoutExpired:
            self.process.kill()
            self.process.wait()


class LiveSynthOnPulseAudio(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        os.chmod(cls.work, 0o700)
        cls.pulse = PulseAudioServer(cls.work)
        cls.render_path = os.path.join(cls.work, "riff.wav")
        made = subprocess.run([PROGRAM], env=dict(cls.pulse.env, PLINKOTONE_OUTPUT=cls.render_path),
                              capture_output=True, check=False)
        assert made.returncode == 0, made.stderr
        cls.render = live_audio.read_wav(cls.render_path)

    @classmethod
    def tearDownClass(cls):
        cls.pulse.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def check_recording(self, path, tolerance_ms, what):
        recording = live_audio.read_raw(path)
        offsets, fits, first = live_audio.compare(recording, self.render)
        gaps = live_audio.dropouts(recording, self.render, first)
        worst = max(abs(o) for o in offsets)
        print(f"{what}: worst strike {worst:.3f} ms off the render, lowest fit {min(fits):.3f}, "
              f"{len(gaps)} dropout(s)")
        self.assertEqual(gaps, [], f"{what}: exact silence inside the tune (frame, length)")
        self.assertLessEqual(worst, tolerance_ms, f"{what}: strike offsets (ms) {offsets}")
        self.assertGreater(min(fits), 0.9, f"{what}: the strikes do not sound like the render's: {fits}")

    def test_1_the_recording_chain_itself(self):
        # A stream's first moments can miss the monitor (the server rewinds
        # the sink to start a new stream at once): the render is played after
        # half a second of silence, as the live output starts after its latency.
        padded = os.path.join(self.work, "padded.wav")
        with wave.open(padded, "wb") as w:
            w.setnchannels(2)
            w.setsampwidth(2)
            w.setframerate(live_audio.RATE)
            w.writeframes(bytes(4 * live_audio.RATE // 2) + self.render.tobytes())
        path = os.path.join(self.work, "chain.raw")
        result = self.pulse.record(["paplay", padded], path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_recording(path, 0.2, "the render through paplay")

    def test_2_live_riff_matches_the_render(self):
        for run in range(RUNS):
            path = os.path.join(self.work, f"live{run}.raw")
            result = self.pulse.record([PROGRAM], path, dict(self.pulse.env, PLINKOTONE_OUTPUT="synth"))
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stderr, "")
            self.check_recording(path, 2.0, f"live run {run + 1}")

    def test_3_default_names_the_pulseaudio_output(self):
        result = subprocess.run([PROGRAM, "C 4", "1", "10"], env=dict(self.pulse.env, ALSA_OUTPUT_PORTS=""),
                                capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("the built-in synthesizer (pulseaudio audio)", result.stderr)

    def test_4_list_shows_the_pulseaudio_output_marked(self):
        """The list, with the private server the only sound there is: the
        built-in synthesizer on it is the default's pick; the value it shows
        (synth) is the one that test 2 plays on and records."""
        env = dict(self.pulse.env, PLINKOTONE_OUTPUT="list", ALSA_OUTPUT_PORTS="",
                   JACK_DEFAULT_SERVER="plinkotone-test-no-such-server")
        result = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        socket = self.pulse.env["PULSE_SERVER"][len("unix:"):]
        marked = [line for line in result.stderr.splitlines() if line.startswith("  * ")]
        expected = f"  * synth  the built-in synthesizer on pulseaudio (server at {socket})"
        if os.path.exists("/dev/snd/seq"):  # a sequencer synthesizer would come first
            self.assertIn(expected.replace("  * ", "    "), result.stderr)
        else:
            self.assertEqual(marked, [expected], result.stderr)
        # Without PULSE_SERVER, the server is found in XDG_RUNTIME_DIR.
        env.pop("PULSE_SERVER")
        result = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60, check=False)
        self.assertIn(f"the built-in synthesizer on pulseaudio (server at {socket})", result.stderr)

if __name__ == "__main__":
    for tool in ("pulseaudio", "parec", "paplay", "pactl"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing (apt-get install pulseaudio pulseaudio-utils)")
            sys.exit(77)
    if not os.path.exists(SOUNDFONT):
        print(f"skipped: no {SOUNDFONT} (apt-get install timgm6mb-soundfont)")
        sys.exit(77)
    unittest.main(verbosity=2)
