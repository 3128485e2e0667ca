"""The program on a machine without any sound: no sequencer, no sound card, no
JACK server, no PulseAudio or PipeWire server.

This machine may have no /dev/snd at all; the sound servers are kept out with
a private XDG_RUNTIME_DIR, PULSE_SERVER pointing at nothing, a JACK server name
that no server has, and a private HOME whose ~/.jackdrc would start a dummy
JACK server if the JACK library were allowed to start one. Under
strace -f, the run must start no process, create nothing in /dev/shm, print the
program's own lines on standard output and a short answer on standard error.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

PROGRAM = sys.argv.pop(1)
SPECIFIED = ("No Args Supplied, Runing Default Tune...\n"
             "Generating MIDI output for 26 notes...Done!\n")
# Words of the libraries (JACK's banner and errors, ALSA lib, GLib, FluidSynth).
LIBRARY_WORDS = re.compile(r"jackd|Jack[A-Z]|jack_|ALSA lib|CRITICAL|fluidsynth:|ipatch|Cannot connect to server|"
                           r"snd_|pa_context|Copyright|server socket")


def strace_available():
    if shutil.which("strace") is None:
        return False
    return subprocess.run(["strace", "-f", "-o", "/dev/null", "true"], capture_output=True).returncode == 0


class NoSound(unittest.TestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp(prefix="pk-", dir="/tmp")  # short: its paths are in the answer
        self.runtime = os.path.join(self.work, "runtime")
        self.home = os.path.join(self.work, "home")
        os.mkdir(self.runtime, 0o700)
        os.mkdir(self.home)
        with open(os.path.join(self.home, ".jackdrc"), "w") as rc:
            rc.write("/usr/bin/jackd -d dummy -r 44100\n")

    def tearDown(self):
        shutil.rmtree(self.work, ignore_errors=True)

    def environment(self, **extra):
        env = {"PATH": "/usr/bin:/bin", "HOME": self.home, "XDG_RUNTIME_DIR": self.runtime,
               "PULSE_SERVER": "unix:" + os.path.join(self.work, "nothing"),
               "JACK_DEFAULT_SERVER": "plinkotone-test-nosound", "PLINKOTONE_SOUNDFONT": "/usr/share/sounds/sf2/TimGM6mb.sf2"}
        # LeakSanitizer cannot run under strace (a sanitizer build's runs).
        env["ASAN_OPTIONS"] = os.environ.get("ASAN_OPTIONS", "") + ":detect_leaks=0"
        env.update(extra)
        return {k: v for k, v in env.items() if v is not None}

    def traced(self, env, args=()):
        """Runs the program under strace: (result, the calls that start a program or create under /dev/shm)."""
        trace = os.path.join(self.work, "trace")
        result = subprocess.run(["strace", "-f", "-qq", "-o", trace, "-e", "trace=execve,mkdir,openat,creat,unlink,rename",
                                 PROGRAM, *args], env=env, capture_output=True, timeout=60)
        result.stdout, result.stderr = result.stdout.decode(), result.stderr.decode()  # CR LF kept
        with open(trace) as t:
            calls = t.read().splitlines()
        started = [c for c in calls if "execve(" in c and PROGRAM not in c]
        in_shm = [c for c in calls if "/dev/shm" in c and ("mkdir(" in c or "O_CREAT" in c or "unlink(" in c
                                                           or "rename(" in c or "creat(" in c)]
        return result, started + in_shm

    def check_short_answer(self, err):
        lines = err.splitlines()
        self.assertTrue(lines, "nothing on standard error")
        for line in lines:
            self.assertTrue(line.startswith("plinkotone: "), line)
            self.assertLessEqual(len(line), 100, line)
        self.assertLessEqual(len(lines), 12, err)
        self.assertIsNone(LIBRARY_WORDS.search(err), err)
        self.assertIn("PLINKOTONE_OUTPUT=riff.wav", err)
        self.assertIn("PLINKOTONE_OUTPUT=list", err)

    @unittest.skipUnless(strace_available(), "strace cannot trace here")
    def test_the_default_output_fails_at_once_and_says_why(self):
        cases = {
            "PULSE_SERVER pointing at nothing": self.environment(),
            "no PULSE_SERVER, no server in XDG_RUNTIME_DIR": self.environment(PULSE_SERVER=None),
        }
        for name, env in cases.items():
            with self.subTest(name):
                result, wrong = self.traced(env)
                self.assertEqual(wrong, [])
                self.assertEqual(result.returncode, 68, result.stderr)
                self.assertEqual(result.stdout, SPECIFIED + "Error opening the default MIDI Out device!\r\n"
                                 "No output could play the tune (tried: JACK MIDI, ALSA sequencer, built-in "
                                 "synthesizer).\r\nExiting, Code 68\n")
                self.check_short_answer(result.stderr)
                # What was looked for, and why it was not there.
                for looked_for in ('JACK: no server "plinkotone-test-nosound" is running',
                                   "PulseAudio or PipeWire: no server at " + self.work, "sound card: none"):
                    self.assertIn(looked_for, result.stderr)
                if not os.path.exists("/dev/snd/seq"):
                    self.assertIn("ALSA sequencer: /dev/snd/seq is missing", result.stderr)

    @unittest.skipUnless(strace_available(), "strace cannot trace here")
    def test_the_synthesizer_and_jack_named_fail_the_same_way(self):
        for output, words in (("synth", "built-in synthesizer: no audio output to play on"),
                              ("jack:", 'JACK: no server "plinkotone-test-nosound"')):
            with self.subTest(output):
                result, wrong = self.traced(self.environment(PLINKOTONE_OUTPUT=output))
                self.assertEqual(wrong, [])
                self.assertNotEqual(result.returncode, 0)
                self.assertTrue(result.stdout.startswith(SPECIFIED + "Error opening the default MIDI Out device!\r\n"))
                self.assertIn(words, result.stderr)
                self.assertIsNone(LIBRARY_WORDS.search(result.stderr), result.stderr)

    @unittest.skipUnless(strace_available(), "strace cannot trace here")
    def test_the_list_says_what_is_missing_and_what_files_it_writes(self):
        result, wrong = self.traced(self.environment(PLINKOTONE_OUTPUT="list"))
        self.assertEqual(wrong, [])
        self.assertEqual(result.returncode, 0)
        self.assertEqual(result.stdout, SPECIFIED + "Exiting, Code 0\n")
        self.assertIsNone(LIBRARY_WORDS.search(result.stderr), result.stderr)
        self.assertIn("none now: the default output would fail", result.stderr)
        self.assertNotIn("\n  * ", result.stderr)  # nothing marked as the default's
        for line in result.stderr.splitlines():
            self.assertLessEqual(len(line), 100, line)

    def test_a_file_is_still_written(self):
        path = os.path.join(self.work, "riff.wav")
        result = subprocess.run([PROGRAM], env=self.environment(PLINKOTONE_OUTPUT=path), capture_output=True, text=True)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertGreater(os.path.getsize(path), 44100 * 4 * 8)


if __name__ == "__main__":
    unittest.main(verbosity=2)
