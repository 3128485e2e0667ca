"""The progress line, seen in a real terminal (tmux) while a tune plays in
real time on the built-in synthesizer, on a private JACK server with its
dummy driver (no sound hardware needed).

    progress_line_test.py PROGRAM
"""
import os
import re
import shlex
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM = sys.argv.pop(1)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from jack_tools import SOUNDFONT, JackServer  # noqa: E402
TUNE = ["Ch2E 2B 2F#2G 2C 3", "5"]  # 2.5 s: a chord, then F#2, G2 (from 1 s) and C3 (from 1.5 s)
MESSAGES = ("Generating MIDI output for 5 notes...Done!\nPlaying MIDI Sequence...Complete!\n"
            "Closing MIDI Device...Complete!\nExiting, Code 0\n")


class ProgressLine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.server = JackServer(cls.work, "progress")
        cls.env = dict(cls.server.env, PLINKOTONE_OUTPUT="synth")
        cls.env.pop("NO_COLOR", None)
        # A tmux server of the test's own (its socket in the work folder),
        # kept up by a session that does nothing: a server whose last
        # session ends exits, and a session started meanwhile fails.
        cls.tmux = ["tmux", "-S", os.path.join(cls.work, "tmux.socket")]
        subprocess.run(cls.tmux + ["new-session", "-d", "-s", "keep", "sleep 100000"], env=cls.env, check=True)

    @classmethod
    def tearDownClass(cls):
        subprocess.run(cls.tmux + ["kill-server"], capture_output=True, check=False)
        cls.server.stop()
        shutil.rmtree(cls.work, ignore_errors=True)

    def play_in_terminal(self, redirect, extra_env=None, at=(1.2,)):
        """Runs the program in a fresh 100-column terminal; returns the screen
        once the line shows each playback time in `at` (plain and with escape
        codes; the line's own time, so that however long the program takes to
        start, the screen is judged at its place in the tune), and at the end.
        A screen without a line (a dumb terminal) is taken `at` seconds after
        the start."""
        env = dict(self.env, **(extra_env or {}))
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items() if k.startswith(("JACK", "PLINKOTONE",
                                                                                             "XDG", "NO_COLOR",
                                                                                             "TERM")))
        command = f"env {exports} {shlex.quote(PROGRAM)} {' '.join(map(shlex.quote, TUNE))} {redirect}; " \
                  "echo EXIT $?; sleep 60"
        name = f"p{time.monotonic_ns()}"
        subprocess.run(self.tmux + ["new-session", "-d", "-s", name, "-x", "100", "-y", "12", command], env=env,
                       check=True)

        def capture(*flags):
            return subprocess.run(self.tmux + ["capture-pane", "-p", *flags, "-t", name], capture_output=True,
                                  text=True, check=True).stdout

        start, screens = time.monotonic(), []
        try:
            for moment in at:
                while True:
                    plain, styled = capture(), capture("-e")
                    shown = re.search(r"(\d+\.\d) / 2\.5 s", plain)
                    if (shown and float(shown.group(1)) >= moment) or "EXIT" in plain \
                            or time.monotonic() > start + moment + 30:
                        break
                    if not shown and extra_env and extra_env.get("TERM") == "dumb" \
                            and time.monotonic() > start + moment:
                        break
                    time.sleep(0.02)
                screens.append((plain, styled))
            for _ in range(200):
                final = capture()
                if "EXIT" in final:
                    break
                time.sleep(0.05)
        finally:
            subprocess.run(self.tmux + ["kill-session", "-t", name], capture_output=True, check=False)
        return screens, final

    def assertShowsNoteOnTime(self, plain, notes=(("G2", 1.0, 1.5), ("C3", 1.5, 2.5))):
        """The line names the note that sounds at the time it shows."""
        line = plain.strip().split("Playing MIDI Sequence... ")[-1]
        shown = re.search(r"^(\d\.\d) / 2\.5 s  (\S+)  \d/5 notes \[#+\.*\]$", line)
        self.assertIsNotNone(shown, plain)
        at, note = float(shown.group(1)), shown.group(2)
        # The time is drawn to a tenth: a note's first tenth may show the one before.
        self.assertTrue(any(n == note and begin - 0.1 <= at < end for n, begin, end in notes),
                        f"{note} shown at {at} s: {plain}")
        self.assertLessEqual(len(plain.strip().splitlines()[-1]), 99)
        return note

    def test_shown_while_playing_and_gone_after(self):
        out = os.path.join(self.work, "out.txt")
        screens, final = self.play_in_terminal(f"> {out}", at=(1.2, 1.8))
        self.assertEqual([self.assertShowsNoteOnTime(plain) for plain, _ in screens], ["G2", "C3"])
        self.assertEqual(final.split(), ["EXIT", "0"], "no trace of the line after the tune")
        with open(out, encoding="utf-8") as f:
            self.assertEqual(f.read(), MESSAGES, "standard output keeps exactly the program's messages")

    def test_beside_the_messages_on_a_shared_terminal(self):
        screens, final = self.play_in_terminal("")
        self.assertRegex(screens[0][0], r"Playing MIDI Sequence\.\.\. \d\.\d / 2\.5 s  ")
        self.assertEqual(self.assertShowsNoteOnTime(screens[0][0]), "G2")
        self.assertEqual([l.rstrip() for l in final.strip().splitlines()], MESSAGES.splitlines() + ["EXIT 0"])

    def test_colour_only_without_no_color(self):
        (_, coloured), = self.play_in_terminal("> /dev/null")[0]
        (plain, styled), = self.play_in_terminal("> /dev/null", {"NO_COLOR": "1"})[0]
        self.assertIn("\x1b[", coloured)
        self.assertIn("G2", plain)
        self.assertNotIn("\x1b[", styled)

    def test_not_on_a_dumb_terminal(self):
        (plain, _), = self.play_in_terminal("> /dev/null", {"TERM": "dumb"})[0]
        self.assertEqual(plain.strip(), "")

    def test_not_in_a_file_or_a_pipe(self):
        result = subprocess.run([PROGRAM, *TUNE], env=self.env, capture_output=True, text=True, timeout=60,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, MESSAGES)
        self.assertEqual(result.stderr, "")


if __name__ == "__main__":
    for tool in ("jackd", "jack_lsp", "tmux"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing (apt-get install jackd2 tmux)")
            sys.exit(77)
    if not os.path.exists(SOUNDFONT):
        print(f"skipped: no {SOUNDFONT} (apt-get install timgm6mb-soundfont)")
        sys.exit(77)
    unittest.main(verbosity=2)
