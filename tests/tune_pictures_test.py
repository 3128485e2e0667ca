"""The piano roll (.svg) and the event listings (.txt, .csv), checked against
the MIDI file of the same tune read back by mido, and the piano roll as a
picture that Chromium renders.

    tune_pictures_test.py PROGRAM
"""
import csv
import os
import resource
import shutil
import subprocess
import sys
import tempfile
import unittest
import xml.etree.ElementTree as ET

import mido

PROGRAM = sys.argv.pop(1)
SVG = "{http://www.w3.org/2000/svg}"
RIFF = ("Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3"
        "Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3")
SINGLE_COLOUR, CHORD_COLOUR = (0x3F, 0x7C, 0xC4), (0xE0, 0x7B, 0x22)
NAMES = ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"]


def run(args, output):
    env = dict(os.environ, PLINKOTONE_OUTPUT=output)
    return subprocess.run([PROGRAM, *args], env=env, capture_output=True, check=False)


def name(note):
    return NAMES[note % 12] + str(note // 12 - 1)


def midi_messages(path):
    """(units, delay, status, data1, data2) per message of a MIDI file."""
    at, out = 0, []
    for message in mido.MidiFile(path).tracks[0]:
        at += message.time
        if message.is_meta:
            continue
        raw = message.bytes()
        out.append((at, message.time, raw[0], raw[1], raw[2] if len(raw) > 2 else 0))
    return out


def midi_bars(messages):
    """(note, strike, release) per note, a release ending its note's earliest strike."""
    bars, sounding = [], {}
    for at, _, status, note, velocity in messages:
        if status != 0x90:
            continue
        if velocity:
            sounding.setdefault(note, []).append(len(bars))
            bars.append([note, at, None])
        else:
            bars[sounding[note].pop(0)][2] = at
    return [tuple(bar) for bar in bars]


def chord_flags(note_string, count):
    """Per note, in strike order, whether a chord marker put it in a chord."""
    flags, token = [], 0
    while len(flags) < count:
        text = note_string[3 * token:3 * token + 3]
        if text[:2] == "Ch":
            size = int(text[2])
            flags += [True] * size
            token += size + 1
        else:
            flags.append(False)
            token += 1
    return flags


class PianoRollAgainstTheEvents(unittest.TestCase):
    """The bars' data- attributes, for a table of tunes, against the MIDI file."""

    CASES = [
        (RIFF, 26, None),                       # chords and single notes, the last note twice as long
        ("Ch3C 4E 4G 4A 4", 4, None),           # a chord, then the last note
        ("F#2G 2Ch2C 3E 3", 4, None),           # a chord ending the tune
        ("C 4D 4E 4", 3, "2"),                  # tempo factor 2
        ("Ch2E 2B 2F#2", 3, "51"),              # tempo 0: every note released when struck
        ("Ch2C 4C 4D 4", 3, None),              # C4 struck again while it sounds: two bars
        ("A 4<&\"'x", 1, None),                 # what follows the played notes, escaped
    ]

    def test_bars_match_the_events(self):
        with tempfile.TemporaryDirectory() as work:
            for note_string, count, factor in self.CASES:
                with self.subTest(note_string=note_string, factor=factor):
                    args = [note_string, str(count)] + ([factor] if factor else [])
                    svg, mid = os.path.join(work, "t.svg"), os.path.join(work, "t.mid")
                    for path in (svg, mid):
                        if os.path.exists(path):
                            os.remove(path)
                        result = run(args, path)
                        self.assertEqual(result.returncode, 0, result.stderr)
                    root = ET.parse(svg).getroot()  # well-formed XML, or this raises
                    self.assertEqual(root.tag, SVG + "svg")
                    self.assertEqual(root.get("version"), "1.1")
                    self.assertEqual(root.findall(f".//{SVG}script") + root.findall(f".//{SVG}image"), [])
                    with open(svg, encoding="utf-8") as f:
                        text = f.read()
                    self.assertNotIn("http://", text.replace("http://www.w3.org/2000/svg", ""))

                    rects = [e for e in root.iter() if e.get("data-note") is not None]
                    self.assertTrue(all(e.tag == SVG + "rect" and "note" in e.get("class").split() for e in rects))
                    drawn = [(int(e.get("data-note")), int(e.get("data-strike")), int(e.get("data-release")))
                             for e in rects]
                    expected = midi_bars(midi_messages(mid))
                    self.assertEqual(drawn, expected)
                    self.assertEqual([e.get("data-name") for e in rects], [name(n) for n, _, _ in expected])
                    self.assertEqual(["chord" in e.get("class").split() for e in rects],
                                     chord_flags(note_string, count))
                    heading = " ".join("".join(t.itertext()) for t in root.findall(f"{SVG}text"))
                    self.assertIn(f"{count} note", heading)
                    total = midi_messages(mid)[-1][0]
                    self.assertIn(f"{total / 100:g} s", heading)

    def test_longest_tune_stays_viewable(self):
        with tempfile.TemporaryDirectory() as work:
            svg = os.path.join(work, "long.svg")
            result = run(["C 4" * 2000, "2000"], svg)
            self.assertEqual(result.returncode, 0, result.stderr)
            root = ET.parse(svg).getroot()
            self.assertLessEqual(float(root.get("width")), 20000)
            rects = [e for e in root.iter() if e.get("data-note") is not None]
            self.assertEqual(len(rects), 2000)
            self.assertLessEqual(max(float(e.get("x")) + float(e.get("width")) for e in rects), 20000)


def chromium():
    for candidate in ("chromium", "chromium-browser", "google-chrome"):
        if shutil.which(candidate):
            return shutil.which(candidate)
    return None


def chromium_failure(result):
    """Why Chromium made no screenshot, in this machine's terms where they are known."""
    said = result.stderr.strip().splitlines()[-5:]
    if "No usable sandbox" in result.stderr:
        return ("Chromium found no usable sandbox: this system gives a user other than root no user namespaces "
                "(a chroot never does, and some systems turn them off: sysctl kernel.unprivileged_userns_clone). "
                "Run the test as root (Chromium then runs with --no-sandbox), outside a chroot, or with Debian's "
                "chromium-sandbox installed (Chromium's setuid sandbox).\n" + "\n".join(said))
    return f"Chromium made no screenshot (status {result.returncode}):\n" + "\n".join(said)


@unittest.skipIf(chromium() is None, "Chromium is missing (apt-get install chromium)")
class PianoRollAsAPicture(unittest.TestCase):
    """The riff's piano roll rendered by headless Chromium, looked at pixel by pixel."""

    @classmethod
    def setUpClass(cls):
        from PIL import Image
        cls.work = tempfile.mkdtemp()
        svg, png = os.path.join(cls.work, "riff.svg"), os.path.join(cls.work, "riff.png")
        result = run([], svg)
        assert result.returncode == 0, result.stderr
        cls.root = ET.parse(svg).getroot()
        width, height = (round(float(cls.root.get(k))) for k in ("width", "height"))
        flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--hide-scrollbars",
                 "--user-data-dir=" + os.path.join(cls.work, "profile"), f"--window-size={width},{height}",
                 "--screenshot=" + png]
        if hasattr(os, "geteuid") and os.geteuid() == 0:
            flags.append("--no-sandbox")  # Chromium will not start as root otherwise
        shot = subprocess.run([chromium(), *flags, "file://" + svg], capture_output=True, text=True, timeout=120,
                              check=False)
        assert shot.returncode == 0 and os.path.exists(png), chromium_failure(shot)
        cls.image = Image.open(png).convert("RGB")

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.work, ignore_errors=True)

    def x_of(self, units):
        """The x of a playback time, from the time axis's grid lines."""
        lines = sorted((int(l.get("data-units")), float(l.get("x1"))) for l in self.root.iter(SVG + "line"))
        (u0, x0), (u1, x1) = lines[0], lines[-1]
        return x0 + (units - u0) * (x1 - x0) / (u1 - u0)

    def row_top(self, note):
        for label in self.root.iter(SVG + "text"):
            if label.get("data-row") == str(note):
                return float(label.get("y")) - 12  # the label sits on the row's baseline
        self.fail(f"no row for note {note}")

    def test_bars_stand_where_their_notes_sound(self):
        bars = [e for e in self.root.iter() if e.get("data-note") is not None]
        self.assertEqual(len(bars), 26)
        worst = 0.0
        for bar in bars:
            strike, release = self.x_of(int(bar.get("data-strike"))), self.x_of(int(bar.get("data-release")))
            colour = CHORD_COLOUR if "chord" in bar.get("class").split() else SINGLE_COLOUR
            # A line through the bar's lower part, below its label's baseline.
            y = int(self.row_top(int(bar.get("data-note")))) + 12

            def is_bar(x):
                pixel = self.image.getpixel((x, y))
                return all(abs(a - b) <= 24 for a, b in zip(pixel, colour))

            middle = round((strike + release) / 2)
            self.assertTrue(is_bar(middle), f"{bar.get('data-name')} at {middle},{y}: {self.image.getpixel((middle, y))}")
            start = middle
            while start > 0 and is_bar(start - 1):
                start -= 1
            end = middle
            while end + 1 < self.image.width and is_bar(end + 1):
                end += 1
            for seen, wanted in ((start, strike), (end + 1, release)):
                self.assertLessEqual(abs(seen - wanted), 2, f"{bar.get('data-name')}: edge at {seen}, {wanted:.1f} wanted")
                worst = max(worst, abs(seen - wanted))
        print(f"piano roll: every bar edge within {worst:.1f} px of its time")

    def test_rows_are_shaded_by_key(self):
        # E2's row is white, D#2's (a black key) grey, C3's tinted: away from any bar.
        x = round(self.x_of(840))
        white, black, c_row = (self.image.getpixel((x, round(self.row_top(n) + 8))) for n in (41, 39, 48))
        self.assertEqual(white, (255, 255, 255))
        self.assertLess(sum(black), sum(white) - 30)
        self.assertNotEqual(c_row, white)
        self.assertNotEqual(c_row, black)


class Listings(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()

    def tearDown(self):
        self.dir.cleanup()

    def write(self, name, args=()):
        path = os.path.join(self.dir.name, name)
        result = run(list(args), path)
        self.assertEqual(result.returncode, 0, result.stderr)
        return path

    def test_csv_equals_the_midi_file(self):
        with open(self.write("riff.csv"), newline="", encoding="utf-8") as f:
            raw = f.read()
        self.assertNotIn("\r", raw)
        rows = list(csv.DictReader(raw.splitlines()))
        self.assertEqual(list(rows[0]), ["time_s", "delay_units", "status", "data1", "data2", "action", "note", "name"])
        midi = midi_messages(self.write("riff.mid"))
        self.assertEqual(len(rows), len(midi))
        for row, (at, delay, status, data1, data2) in zip(rows, midi):
            self.assertEqual((row["time_s"], int(row["delay_units"]), int(row["status"]), int(row["data1"]),
                              int(row["data2"])), (f"{at / 100:.2f}", delay, status, data1, data2))
            if status == 0xC0:
                self.assertEqual((row["action"], row["note"], row["name"]), ("program", "", ""))
            else:
                self.assertEqual(row["action"], "strike" if data2 else "release")
                self.assertEqual((int(row["note"]), row["name"]), (data1, name(data1)))

    def test_text_listing_reads_as_a_table(self):
        with open(self.write("t.txt", ["F#2G 2C 3", "3"]), encoding="utf-8") as f:
            lines = f.read().splitlines()
        self.assertEqual(lines[0], 'Note string "F#2G 2C 3", 3 notes, 50 units per note')
        self.assertIn("     0.00      0  C0 18     program 24", lines)
        self.assertIn("     0.00      0  90 2A 7F  strike F#2 (42)", lines)
        self.assertIn("     0.50     50  90 2A 00  release F#2 (42)", lines)
        self.assertIn("     2.00    100  90 30 00  release C3 (48)", lines)
        self.assertEqual(lines[-1], "Total 2.00 s, 7 messages")

    def test_a_failed_write_leaves_an_existing_file_alone(self):
        # The write itself fails (a file-size limit of 1 kB, below every kind's riff), after the file was opened.
        endings = ("svg", "txt", "csv")
        for ending in endings:
            path = os.path.join(self.dir.name, "old." + ending)
            with open(path, "w", encoding="utf-8") as f:
                f.write("old")
            result = subprocess.run([PROGRAM], env=dict(os.environ, PLINKOTONE_OUTPUT=path), capture_output=True,
                                    text=True, check=False,
                                    preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (1024, 1024)))
            self.assertEqual(result.returncode, 1)
            self.assertIn(f"Closing MIDI Device...Cannot write {path} - File too large\n", result.stdout)
            with open(path, encoding="utf-8") as f:
                self.assertEqual(f.read(), "old")
        self.assertEqual(sorted(os.listdir(self.dir.name)), sorted("old." + e for e in endings))

if __name__ == "__main__":
    unittest.main(verbosity=2)
