"""The built-in synthesizer in real time, heard through a real desktop sound
server (a private PulseAudio daemon, or a private PipeWire session with
pipewire-pulse): the riff at twice its tempo played live (every strike of
its chords and single notes, in half the riff's time), recorded from a null
sink's monitor, against the program's own file render of the same tune; for
Ctrl-Z, the riff itself.

    synth_live_test.py PROGRAM pulseaudio|pipewire

- The recording chain is checked first with the render itself, played by
  paplay at the latency that the program asks for.
- RUNS runs idle and RUNS runs with the server, the program and the recorder
  on two cores that 2 busy processes per core share with them: no dropout,
  and every strike within 2 ms of the render's timing.
- The server lists the stream as Plinkotone's, in the music role, with the
  target length the program asked for.
- Ctrl-Z and fg: every strike after the gap is shifted by the same number of
  frames (the stopped time), the tune otherwise as rendered.
- The longest note string at a tempo factor of 60 plays to its end.
- Ctrl-C with the server stopped (SIGSTOP): exit 130 within 0.5 s.
- As nobody: a server out of the user's reach, or an XDG_RUNTIME_DIR of
  another user's, is said as such, and nothing of a library's reaches
  standard error.
The checks that judge no timing (the stream's name, the longest tune, the
default, the list) run side by side.
"""
import concurrent.futures
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest
import wave

import numpy as np

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_audio  # noqa: E402
import processes  # noqa: E402
import sound_servers  # noqa: E402

PROGRAM = sys.argv.pop(1)
KIND = sys.argv.pop(1)
# 10 runs of each condition would take 4 minutes per server; 4 of each,
# with the load test pinned to two cores, keep CI's time reasonable.
RUNS = 4
SHORT_GAP_FRAMES = 441  # 10 ms
LATENCY_MSEC = 150  # what the program asks of the server (PULSE_LATENCY_MSEC)
# The first two cores that this test may run on (taskset, a CI runner's
# cpuset), and afterwards all of them again.
ALLOWED_CORES = sorted(os.sched_getaffinity(0))
LOAD_CORES = ",".join(map(str, ALLOWED_CORES[:2]))
EVERY_CORE = ",".join(map(str, ALLOWED_CORES))
TUNE, STRIKES, TUNE_UNITS = live_audio.FAST_RIFF, live_audio.FAST_RIFF_STRIKE_UNITS, live_audio.FAST_RIFF_UNITS
LONGEST = ("C 4D 4E 4F 4G 4A 4B 4C 5" * 5461 + "C 4D 4", "43690")


class Load:
    """The sound server's processes, and whatever runs inside, on two cores
    that 2 busy processes per core keep busy."""

    def __init__(self, server):
        self.server = server

    def __enter__(self):
        self.busy = [subprocess.Popen(["taskset", "-c", LOAD_CORES, "sh", "-c", "while :; do :; done"])
                     for _ in range(4)]
        for pid in self.server.pids():
            subprocess.run(["taskset", "-a", "-p", "-c", LOAD_CORES, str(pid)], capture_output=True, check=False)
        return ["taskset", "-c", LOAD_CORES]

    def __exit__(self, *_):
        for process in self.busy:
            process.kill()
            process.wait()
        for pid in self.server.pids():
            subprocess.run(["taskset", "-a", "-p", "-c", EVERY_CORE, str(pid)], capture_output=True, check=False)


class LiveSynthOnADesktopServer(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        os.chmod(cls.work, 0o700)
        cls.server = sound_servers.SERVERS[KIND](cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.render_path = os.path.join(cls.work, "riff.wav")
        made = subprocess.run([PROGRAM, *TUNE], env=dict(cls.server.env, PLINKOTONE_OUTPUT=cls.render_path),
                              capture_output=True, check=False)
        assert made.returncode == 0, made.stderr
        cls.render = live_audio.read_wav(cls.render_path)
        # Ctrl-Z plays the riff at its own tempo: at twice that, the tails of
        # the notes released at the stop still sound under the second strike
        # after the gap, which then fits neither place.
        riff_path = os.path.join(cls.work, "riff-own-tempo.wav")
        made = subprocess.run([PROGRAM], env=dict(cls.server.env, PLINKOTONE_OUTPUT=riff_path), capture_output=True,
                              check=False)
        assert made.returncode == 0, made.stderr
        cls.riff_render = live_audio.read_wav(riff_path)
        cls.live_env = dict(cls.server.env, PLINKOTONE_OUTPUT="synth")

    def check_recording(self, path, tolerance_ms, what, loaded):
        recording = live_audio.read_raw(path)
        offsets, fits, first = live_audio.compare(recording, self.render, STRIKES)
        gaps = live_audio.dropouts(recording, self.render, first, TUNE_UNITS)
        worst = max(abs(o) for o in offsets)
        print(f"{KIND}, {what}: worst strike {worst:.3f} ms off the render, lowest fit {min(fits):.3f}, "
              f"{len(gaps)} dropout(s)")
        # Idle, any silence fails. Loaded, a silence under 10 ms in
        # PipeWire's monitor is reported, not judged (a cycle that
        # pipewire-pulse is late for silences every stream, paplay's too);
        # anything longer fails.
        if KIND == "pipewire" and loaded:
            short = [gap for gap in gaps if gap[1] < SHORT_GAP_FRAMES]
            if short:
                print(f"{KIND}, {what}: short silences in the monitor, not judged (frame, length): {short}")
            gaps = [gap for gap in gaps if gap[1] >= SHORT_GAP_FRAMES]
        self.assertEqual(gaps, [], f"{what}: exact silence inside the tune (frame, length)")
        self.assertLessEqual(worst, tolerance_ms, f"{what}: strike offsets (ms) {offsets}")
        self.assertGreater(min(fits), 0.9, f"{what}: the strikes do not sound like the render's: {fits}")

    def chain(self, prefix, what):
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
        result = self.server.record(prefix + ["paplay", f"--latency-msec={LATENCY_MSEC}", padded], path)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.check_recording(path, 0.2, what, bool(prefix))

    def live_runs(self, prefix, what):
        for run in range(RUNS):
            path = os.path.join(self.work, f"live{run}.raw")
            result = self.server.record(prefix + [PROGRAM, *TUNE], path, self.live_env)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
            self.assertEqual(result.stderr, "")
            self.check_recording(path, 2.0, f"{what} run {run + 1}", bool(prefix))

    def test_1_idle(self):
        self.chain([], "the render through paplay, idle")
        self.live_runs([], "idle")

    def test_2_loaded(self):
        with Load(self.server) as prefix:
            self.chain(prefix, "the render through paplay, loaded")
            self.live_runs(prefix, "loaded")

    def check_the_stream_is_plinkotone_music(self):
        listed = []

        def settled(text):
            """Listed, with the buffer that the server has settled on."""
            if "Plinkotone" not in text:
                return False
            if KIND == "pipewire":
                return 'pulse.attr.tlength = "' in text
            return "Buffer Latency: " in text and "Buffer Latency: 0 usec" not in text

        def look(process):
            # The buffer's fill moves with each write; sampled while it plays,
            # its fullest shows the size the stream asked for.
            for _ in range(100):
                time.sleep(0.05)
                text = self.server.sink_inputs()
                if settled(text):
                    listed.append(text)
                elif listed or process.poll() is not None:
                    return

        result = self.server.record([PROGRAM, "C 4D 4E 4F 4G 4", "5"], os.path.join(self.work, "named.raw"),
                                    self.live_env, during=look)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertTrue(listed, "no sink input named Plinkotone")
        self.assertIn('application.name = "Plinkotone"', listed[0])
        self.assertIn('media.role = "music"', listed[0])
        if KIND == "pipewire":
            self.assertIn('node.name = "Plinkotone"', listed[0])
            # 4190 frames of 44100 Hz float stereo: 95 ms.
            tlength = int(listed[0].split('pulse.attr.tlength = "')[1].split('"')[0])
            print(f"pipewire: target length {tlength / 8 / 44.1:.1f} ms")
            self.assertGreaterEqual(tlength / 8 / 44.1, 93)
        else:
            latency = max(int(text.split("Buffer Latency: ")[1].split(" ")[0]) for text in listed)
            print(f"pulseaudio: buffer latency up to {latency / 1000:.1f} ms over {len(listed)} looks")
            self.assertGreaterEqual(latency / 1000, 93)

    def test_3_ctrl_z_and_fg_keep_every_frame(self):
        def stop_and_go(process):
            time.sleep(2.5)  # some way into the riff
            process.send_signal(signal.SIGTSTP)
            time.sleep(1.0)
            process.send_signal(signal.SIGCONT)

        path = os.path.join(self.work, "paused.raw")
        result = self.server.record([PROGRAM], path, self.live_env, during=stop_and_go)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        recording = live_audio.mono(live_audio.read_raw(path))
        render = live_audio.mono(self.riff_render)
        units = live_audio.RIFF_STRIKE_UNITS
        template = lambda u: render[u * live_audio.UNIT:u * live_audio.UNIT + live_audio.WINDOW]  # noqa: E731
        _, _, first = live_audio.compare(live_audio.read_raw(path), self.riff_render, reach_ms=20)
        # The shift: where the last strike is, against where the first puts it.
        last = units[-1]
        found, _ = live_audio.best_lag(recording, template(last), first + last * live_audio.UNIT + 2 * live_audio.RATE,
                                       2 * live_audio.RATE)
        shift = found - first - last * live_audio.UNIT
        # Each strike is where the first puts it (before the gap) or exactly
        # the shift later (after it). One struck as the program stopped is
        # released with the rest and not struck again, so it and the next,
        # which then lacks its tail, may fit neither; the first after the gap
        # may not either, its background's tails having faded through the
        # block that took the releases. A strike that fits after the gap and
        # is followed by one that does not was cut short after the gap: the
        # order catches it.
        places, offsets = [], []
        for u in units:
            fits = []
            for moved in (0, shift):
                at, fit = live_audio.best_lag(recording, template(u), first + u * live_audio.UNIT + moved, 441)
                fits.append((fit, moved, (at - first - u * live_audio.UNIT - moved) * 1000 / live_audio.RATE))
            fit, moved, offset = max(fits)
            places.append("cut" if fit < 0.9 else "after" if moved else "before")
            if fit >= 0.9:
                offsets.append(offset)
        print(f"{KIND}, Ctrl-Z for 1 s: the tune resumed {shift / 44.1:.1f} ms later; strikes {places}, "
              f"each within {max(map(abs, offsets)):.3f} ms of its place")
        self.assertEqual(sorted(places, key=["before", "cut", "after"].index), places, "before the gap, then after")
        self.assertLessEqual(places.count("cut"), 2)
        self.assertGreaterEqual(places.count("after"), 6)
        self.assertLessEqual(max(map(abs, offsets)), 0.2, offsets)
        self.assertGreater(shift, 0.5 * live_audio.RATE)

    def check_fastest_longest_tune_plays_to_its_end(self):
        result = subprocess.run([PROGRAM, *LONGEST, "60"], env=self.live_env, capture_output=True, text=True,
                                timeout=120, check=False)
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("Exiting, Code 0", result.stdout)
        self.assertNotIn("stopped", result.stderr)
        self.assertNotIn("behind", result.stderr)

    def test_4_ctrl_c_with_the_server_stopped(self):
        # SIGINT at its default, as a terminal's Ctrl-C finds it: a background
        # job's shell ignores it, and the program keeps what its caller ignores.
        program = subprocess.Popen([PROGRAM], env=self.live_env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, preexec_fn=lambda: signal.signal(signal.SIGINT, signal.SIG_DFL))
        self.addCleanup(processes.stop, program)
        try:
            # The server is stopped once the tune plays on it, however slowly
            # the program opens on a loaded machine.
            end = time.monotonic() + 20
            while "Plinkotone" not in self.server.sink_inputs() and time.monotonic() < end:
                time.sleep(0.05)
            time.sleep(0.5)
            for pid in self.server.pids():
                os.kill(pid, signal.SIGSTOP)
            time.sleep(0.5)
            asked = time.monotonic()
            program.send_signal(signal.SIGINT)
            out, err = program.communicate(timeout=30)
            took = time.monotonic() - asked
        finally:
            for pid in self.server.pids():
                os.kill(pid, signal.SIGCONT)
        print(f"{KIND}, Ctrl-C with the server stopped: ended {took * 1000:.0f} ms later")
        self.assertEqual(program.returncode, 130, out + err)
        self.assertIn("Interrupted!", out)
        self.assertLess(took, 0.5)
        # Nothing was rendered once the server stopped: the end says that the
        # notes sounding could not be released, never that they were.
        self.assertRegex(err, r"stopped by SIGINT; (could not release \d+ sounding notes?: its audio output "
                              r"\(\w+\) has stopped|released 0 sounding notes)\n")

    def check_default_names_the_output(self):
        result = subprocess.run([PROGRAM, "C 4", "1", "10"], env=dict(self.server.env, ALSA_OUTPUT_PORTS=""),
                                capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertIn("the built-in synthesizer (pulseaudio audio)", result.stderr)

    def check_list_shows_the_server_output_marked(self):
        """The list, with the private server the only sound there is: the
        built-in synthesizer on it is the default's pick; the value it shows
        (synth) is the one that the tests above play on and record."""
        env = dict(self.server.env, PLINKOTONE_OUTPUT="list", ALSA_OUTPUT_PORTS="",
                   JACK_DEFAULT_SERVER="plinkotone-test-no-such-server")
        result = subprocess.run([PROGRAM], env=env, capture_output=True, text=True, timeout=60, check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        socket = self.server.env["PULSE_SERVER"][len("unix:"):]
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

    def check_the_server_out_of_a_users_reach_is_said(self):
        """As nobody, with a copy of the program where nobody may run it: the
        server's folder closed to the user, XDG_RUNTIME_DIR another user's
        (with the server open to everyone, so that only the folder's owner
        stands in the way: libpulse would say so itself, unprefixed), and the
        server open to the user, who has no cookie (libpulse's own line about
        it). Every line on standard error is the program's."""
        if os.geteuid() != 0:
            self.skipTest("plays as nobody: needs root")
        copy = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, copy, ignore_errors=True)
        os.chmod(copy, 0o755)
        program = os.path.join(copy, "plinkotone")
        shutil.copy(PROGRAM, program)
        socket = self.server.env["PULSE_SERVER"][len("unix:"):]
        folders = [self.work, os.path.dirname(socket)]
        base = dict(self.live_env, HOME=copy, XDG_CONFIG_HOME=copy,
                    JACK_DEFAULT_SERVER="plinkotone-test-no-such-server")
        base.pop("XDG_RUNTIME_DIR")
        cases = [
            ("the server's folder closed", dict(base), False, 68,
             f"plinkotone:   PulseAudio or PipeWire: the server at {socket} is out of reach: this user (uid 65534) "
             f"may not enter {self.work}"),
            ("XDG_RUNTIME_DIR another user's", dict({k: v for k, v in base.items() if k != "PULSE_SERVER"},
                                                    XDG_RUNTIME_DIR=self.work), True, 68,
             f"plinkotone:   PulseAudio or PipeWire: XDG_RUNTIME_DIR ({self.work}) belongs to another user (uid 0), "
             "not to this one (uid 65534), and PulseAudio's client library will not use it: set XDG_RUNTIME_DIR to "
             "this user's own folder, or PULSE_SERVER to the server's socket"),
            ("the server open, no cookie", dict(base), True, 0, None),
        ]
        modes = [os.stat(path).st_mode & 0o777 for path in folders + [socket]]
        try:
            for what, env, open_to_all, status, line in cases:
                for path, mode in zip(folders + [socket], (0o755, 0o755, 0o777) if open_to_all else modes):
                    os.chmod(path, mode)
                result = subprocess.run(["setpriv", "--reuid", "65534", "--regid", "65534", "--clear-groups",
                                         program, "C 4", "1", "10"], env=env, capture_output=True, text=True,
                                        timeout=60, check=False)
                print(f"{KIND}, as nobody, {what}: exit {result.returncode}")
                self.assertEqual(result.returncode, status, what + ": " + result.stdout + result.stderr)
                if line is not None:
                    self.assertIn(line, result.stderr.splitlines(), what)
                self.assertNotIn("no server at", result.stderr, what)
                unprefixed = [text for text in result.stderr.splitlines() if not text.startswith("plinkotone: ")]
                self.assertEqual(unprefixed, [], what + ": " + result.stderr)
        finally:
            for path, mode in zip(folders + [socket], modes):
                os.chmod(path, mode)

    def test_5_checks_that_judge_no_timing_side_by_side(self):
        checks = [self.check_the_stream_is_plinkotone_music, self.check_fastest_longest_tune_plays_to_its_end,
                  self.check_default_names_the_output, self.check_list_shows_the_server_output_marked]
        with concurrent.futures.ThreadPoolExecutor(len(checks)) as pool:
            running = [(check.__name__, pool.submit(check)) for check in checks]
            for name, done in running:
                with self.subTest(name):
                    done.result()
        # After them: it opens the server's folders to everyone for a moment.
        self.check_the_server_out_of_a_users_reach_is_said()


if __name__ == "__main__":
    missing = sound_servers.missing_tools(KIND) + [t for t in ("taskset",) if shutil.which(t) is None]
    if missing:
        print(f"skipped: {', '.join(missing)} missing (scripts/setup.sh installs them)")
        sys.exit(77)
    if not os.path.exists(sound_servers.SOUNDFONT):
        print(f"skipped: no {sound_servers.SOUNDFONT} (apt-get install timgm6mb-soundfont)")
        sys.exit(77)
    unittest.main(verbosity=2)
