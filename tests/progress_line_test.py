"""The progress line, seen in a real terminal (tmux) while a tune plays in
real time on the built-in synthesizer, on a private PulseAudio server with a
null sink (no sound hardware needed), or with `jack` on a private JACK dummy
server into a MIDI monitor (jack_midi_dump). What the line says at each
moment is a table test in virtual time (progress_line_table_test.cpp); here
the screen is read whenever the line shows, never at fixed times.

    progress_line_test.py PROGRAM [jack]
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
ON_JACK = len(sys.argv) > 1 and sys.argv[1] == "jack"
if ON_JACK:
    sys.argv.pop(1)
sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from sound_servers import SOUNDFONT, PulseAudioServer  # noqa: E402
TUNE = ["Ch2E 2B 2F#2G 2C 3", "5"]  # 2.5 s: a chord, then F#2, G2 (from 1 s) and C3 (from 1.5 s)
# What sounds when in TUNE: (from, until, the notes as the line names them).
SOUNDING = [(0.0, 0.25, "E2+B2"), (0.25, 0.5, "B2"), (0.5, 1.0, "F#2"), (1.0, 1.5, "G2"), (1.5, 2.5, "C3"),
            (2.5, 99.0, "-")]
MESSAGES = ("Generating MIDI output for 5 notes...Done!\nPlaying MIDI Sequence...Complete!\n"
            "Closing MIDI Device...Complete!\nExiting, Code 0\n")
# The line's time, the total (unless too narrow for it), the notes sounding
# and the count (unless too narrow for it).
LINE = re.compile(r"(?:Playing MIDI Sequence\.\.\.)? (\d+\.\d)(?: / 2\.5)? s  (\S+)(?:  (\d)/5 notes)?(?: \[[#.]+\])?")
NOTES = re.compile(r"^(-|[A-G]#?\d(\+[A-G]#?\d)*)$")


def sounding_near(seconds, reach=0.05):
    """The notes that sound at some moment within `reach` of a time shown
    rounded to 0.1 s."""
    low, high = seconds - 0.05 - reach, seconds + 0.05 + reach
    return {notes for start, end, notes in SOUNDING if start < high and end > low}


class TerminalTest(unittest.TestCase):
    """A tmux server of the test's own (its socket in the work folder), kept
    up by a session that does nothing: a server whose last session ends
    exits, and a session started meanwhile fails."""

    @classmethod
    def start_tmux(cls):
        cls.env.pop("NO_COLOR", None)
        cls.tmux = ["tmux", "-S", os.path.join(cls.work, "tmux.socket")]
        cls.addClassCleanup(subprocess.run, cls.tmux + ["kill-server"], capture_output=True, check=False)
        subprocess.run(cls.tmux + ["new-session", "-d", "-s", "keep", "sleep 100000"], env=cls.env, check=True)
        # The program is told the terminal that tmux is, whatever the caller's TERM (dumb in an editor's shell).
        shown = subprocess.run(cls.tmux + ["show-options", "-gv", "default-terminal"], capture_output=True,
                               text=True, check=False).stdout.strip()
        cls.env["TERM"] = shown or "screen"

    def screen(self, name, styled=False):
        return subprocess.run(self.tmux + ["capture-pane", "-p", *(["-e"] if styled else []), "-t", name],
                              capture_output=True, text=True, check=True).stdout

    def play_in_terminal(self, redirect, extra_env=None, tune=TUNE, watch=None, columns=100):
        """Runs the program in a fresh terminal of `columns`; `watch(name)`
        reads the screen while it plays. Returns the screen at the end."""
        env = dict(self.env, **(extra_env or {}))
        exports = " ".join(f"{k}={shlex.quote(v)}" for k, v in env.items()
                           if k.startswith(("PULSE", "PLINKOTONE", "XDG", "NO_COLOR", "TERM", "HOME", "DBUS", "JACK")))
        command = f"env {exports} {shlex.quote(PROGRAM)} {' '.join(map(shlex.quote, tune))} {redirect}; " \
                  "echo EXIT $?; sleep 60"
        name = f"p{time.monotonic_ns()}"
        subprocess.run(self.tmux + ["new-session", "-d", "-s", name, "-x", str(columns), "-y", "12", command],
                       env=env, check=True)
        try:
            if watch is not None:
                watch(name)
            for _ in range(600):
                final = self.screen(name)
                if "EXIT" in final:
                    break
                time.sleep(0.05)
        finally:
            subprocess.run(self.tmux + ["kill-session", "-t", name], capture_output=True, check=False)
        return final

    def until_shown(self, name, pattern, styled=False, seconds=20):
        """The screen once it shows `pattern` (a regular expression)."""
        end, shown = time.monotonic() + seconds, ""
        while time.monotonic() < end:
            shown = self.screen(name, styled)
            if re.search(pattern, shown) or "EXIT" in shown:
                return shown
            time.sleep(0.02)
        return shown

    def lines_while_playing(self, redirect, columns):
        """Every different progress line read while TUNE plays, as read."""
        lines = []

        def watch(name):
            while "EXIT" not in (shown := self.screen(name)):
                row = next((r for r in shown.splitlines() if LINE.search(r)), None)
                if row is not None and (not lines or lines[-1] != row):
                    lines.append(row)
                time.sleep(0.01)

        final = self.play_in_terminal(redirect, watch=watch, columns=columns)
        self.assertIn("EXIT 0", final)
        return lines

    def check_the_note_shown_sounds_at_the_time_shown(self, what):
        """At 80 columns (the line alone on its row) and at 40 (beside
        "Playing MIDI Sequence...", 15 columns left): the notes named are
        those that sound within 50 ms of the time shown (itself rounded to
        0.1 s), whole names only; the line is read at several moments."""
        for columns, redirect in ((80, "> /dev/null"), (40, "")):
            with self.subTest(columns=columns):
                lines = self.lines_while_playing(redirect, columns)
                print(f"{what}, {columns} columns: {len(lines)} lines read, "
                      f"{', '.join(LINE.search(l).group(1) + ' ' + LINE.search(l).group(2) for l in lines)}")
                self.assertGreaterEqual(len(lines), 3, lines)
                shown = []
                for row in lines:
                    self.assertLessEqual(len(row.rstrip()), columns - 1, row)
                    whole = LINE.fullmatch(row.rstrip())
                    self.assertIsNotNone(whole, "nothing else on the row: " + row)
                    seconds, notes, _ = whole.groups()
                    self.assertRegex(notes, NOTES, row)
                    self.assertIn(notes, sounding_near(float(seconds)), row)
                    if columns == 40:
                        self.assertTrue(row.startswith("Playing MIDI Sequence... "), row)
                    shown.append(notes)
                self.assertGreaterEqual(len(set(shown)), 2, "the line follows the tune")
                if columns == 40:
                    self.assertFalse(any("notes" in row for row in lines), "the count goes first")


class ProgressLine(TerminalTest):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        os.chmod(cls.work, 0o700)
        cls.server = PulseAudioServer(cls.work)
        cls.addClassCleanup(cls.server.stop)
        cls.env = dict(cls.server.env, PLINKOTONE_OUTPUT="synth")
        cls.start_tmux()

    def test_the_note_shown_sounds_at_the_time_shown(self):
        self.check_the_note_shown_sounds_at_the_time_shown("built-in synthesizer on PulseAudio")

    def test_shown_while_playing_and_gone_after(self):
        out = os.path.join(self.work, "out.txt")
        seen = []
        final = self.play_in_terminal(f"> {out}", watch=lambda name: seen.append(self.until_shown(name, " G2 ")))
        line = seen[0].strip()
        self.assertRegex(line, r"^\d\.\d / 2\.5 s  G2  \d/5 notes \[#+\.*\]$", seen[0])
        self.assertLessEqual(len(line), 99)
        self.assertEqual(final.split(), ["EXIT", "0"], "no trace of the line after the tune")
        with open(out, encoding="utf-8") as f:
            self.assertEqual(f.read(), MESSAGES, "standard output keeps exactly the program's messages")

    def test_beside_the_messages_on_a_shared_terminal(self):
        seen = []
        final = self.play_in_terminal("", watch=lambda name: seen.append(self.until_shown(name, r"\d/5 notes")))
        self.assertRegex(seen[0], r"Playing MIDI Sequence\.\.\. \d\.\d / 2\.5 s  ")
        self.assertEqual([l.rstrip() for l in final.strip().splitlines()], MESSAGES.splitlines() + ["EXIT 0"])

    def test_colour_only_without_no_color(self):
        coloured, plain = [], []
        self.play_in_terminal("> /dev/null", watch=lambda n: coloured.append(self.until_shown(n, r"\x1b\[36m", True)))
        self.play_in_terminal("> /dev/null", {"NO_COLOR": "1"},
                              watch=lambda n: plain.append(self.until_shown(n, r"\d/5 notes \[#", True)))
        self.assertIn("\x1b[36m", coloured[0])
        self.assertIn("notes [", plain[0])
        self.assertNotIn("\x1b[", plain[0])

    def test_not_on_a_dumb_terminal(self):
        screens = []

        def watch(name):
            while "EXIT" not in (shown := self.screen(name)):
                screens.append(shown.strip())
                time.sleep(0.1)

        self.play_in_terminal("> /dev/null", {"TERM": "dumb"}, watch=watch)
        self.assertGreater(len(screens), 5)
        self.assertEqual(set(screens), {""})

    def test_ctrl_s_stops_the_line_not_the_tune(self):
        # The riff; output stopped with Ctrl-S for 2 s from its first line on.
        lines = []

        def watch(name):
            self.until_shown(name, r"\d/26 notes")
            subprocess.run(self.tmux + ["send-keys", "-t", name, "C-s"], check=True)
            # What was drawn before the stop reached the terminal, then 1.5 s of it stopped.
            time.sleep(0.5)
            lines.append(self.screen(name))
            time.sleep(1.5)
            frozen = self.screen(name)
            subprocess.run(self.tmux + ["send-keys", "-t", name, "C-q"], check=True)
            lines.append(frozen)
            # Back: the line moves on after Ctrl-Q.
            end = time.monotonic() + 5
            while time.monotonic() < end and self.screen(name) == frozen:
                time.sleep(0.02)
            lines.append(self.screen(name))

        final = self.play_in_terminal("> /dev/null", tune=[], watch=watch)
        self.assertEqual(lines[0], lines[1], "nothing drawn while the terminal is stopped")
        self.assertNotEqual(lines[2], lines[1], "the line is drawn again after Ctrl-Q")
        self.assertRegex(lines[2], r"\d/26 notes")
        self.assertEqual(final.split(), ["EXIT", "0"], "no late message, nothing else said")

    def test_not_in_a_file_or_a_pipe(self):
        result = subprocess.run([PROGRAM, *TUNE], env=self.env, capture_output=True, text=True, timeout=60,
                                check=False)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(result.stdout, MESSAGES)
        self.assertEqual(result.stderr, "")


class StandardErrorOnItsOwnLine(TerminalTest):
    """The usage text ends without a line feed; what standard error says
    next starts a line of its own on a shared terminal, and standard
    output's bytes stay the program's. 1 s."""

    USAGE = ("Correct Usage: Plinkotone [noteString] [noOfNotes]?[tempoFactor]\n"
             "noteString of the form NPONPONPO...NPO, N-Note (A-G), P-Pitch(' '/'#'), O-Octave(0-9.\n)")

    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        cls.env = {k: v for k, v in os.environ.items() if not k.startswith(("PLINKOTONE", "JACK"))}
        cls.start_tmux()

    def test_after_the_usage_text(self):
        out, err = os.path.join(self.work, "out.txt"), os.path.join(self.work, "err.txt")
        for argument in ("--help", "--version"):
            for redirect in ("", f"> {out}", f"2> {err}"):
                with self.subTest(argument=argument, redirect=redirect):
                    rows = [r.rstrip() for r in self.play_in_terminal(redirect, tune=[argument], columns=200)
                            .strip().splitlines()]
                    said = [r for r in rows if r.startswith("plinkotone: ")]
                    if redirect.startswith("2>"):
                        with open(err, encoding="utf-8") as f:
                            said = f.read().splitlines()
                    self.assertEqual(len(said), 3, rows)
                    if redirect == "":
                        self.assertEqual(rows[:3], self.USAGE.splitlines(), rows)
                        self.assertEqual(rows[3:], said + ["Exiting, Code 0", "EXIT 0"])
                    elif redirect.startswith(">"):
                        self.assertEqual(rows, said + ["EXIT 0"])
                        with open(out, encoding="utf-8") as f:
                            self.assertEqual(f.read(), self.USAGE + "Exiting, Code 0\n")
                    else:
                        self.assertEqual(rows, self.USAGE.splitlines()[:2] + [")Exiting, Code 0", "EXIT 0"])
                    self.assertTrue(said[0].startswith("plinkotone: version "), said)


class JackProgressLine(TerminalTest):
    """JACK MIDI into a monitor: the line follows the server's clock."""

    @classmethod
    def setUpClass(cls):
        from jack_tools import JackServer, MidiDump  # noqa: E402
        cls.work = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        os.chmod(cls.work, 0o700)
        cls.server = JackServer(cls.work, "progress")
        cls.addClassCleanup(cls.server.stop)
        cls.monitor = MidiDump(cls.server)
        cls.addClassCleanup(cls.monitor.stop)
        cls.env = dict(cls.server.env, PLINKOTONE_OUTPUT="jack:midi-monitor:input")
        cls.start_tmux()

    def test_the_note_shown_sounds_at_the_time_shown(self):
        self.check_the_note_shown_sounds_at_the_time_shown("JACK MIDI")


if __name__ == "__main__":
    tools = ("jackd", "jack_midi_dump", "tmux") if ON_JACK else ("pulseaudio", "pactl", "parec", "tmux")
    for tool in tools:
        if shutil.which(tool) is None:
            packages = "jackd2 tmux" if ON_JACK else "pulseaudio pulseaudio-utils tmux"
            print(f"skipped: {tool} is missing (apt-get install {packages})")
            sys.exit(77)
    if not ON_JACK and not os.path.exists(SOUNDFONT):
        print(f"skipped: no {SOUNDFONT} (apt-get install timgm6mb-soundfont)")
        sys.exit(77)
    unittest.main(verbosity=2,
                  defaultTest="JackProgressLine" if ON_JACK else ["StandardErrorOnItsOwnLine", "ProgressLine"])
