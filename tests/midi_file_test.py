"""The MIDI file the program writes, read back by mido, a reader we did not write."""
import os
import resource
import subprocess
import sys
import tempfile
import unittest

import mido

PROGRAM = sys.argv.pop(1)


def run(args, output):
    env = dict(os.environ, PLINKOTONE_OUTPUT=output)
    return subprocess.run([PROGRAM, *args], env=env, capture_output=True, check=False)


def riff_events():
    """The riff as the tune's rules give it: (delay, note, velocity) per Note On."""
    half = []
    for _ in range(5):
        half += [(0, 40, 127), (0, 47, 127), (25, 40, 0), (25, 47, 0)]
    for note in (42, 43, 48):
        half += [(0, note, 127), (50, note, 0)]
    second = half[:-1] + [(100, 48, 0)]
    return half + second


class MidiFileTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory()
        self.path = os.path.join(self.dir.name, "riff.mid")

    def tearDown(self):
        self.dir.cleanup()

    def test_riff_reads_back_exactly(self):
        result = run([], self.path)
        self.assertEqual(result.returncode, 0, result.stderr)
        midi = mido.MidiFile(self.path)
        self.assertEqual((midi.type, len(midi.tracks), midi.ticks_per_beat), (0, 1, 50))
        track = list(midi.tracks[0])
        self.assertEqual(track[0], mido.MetaMessage("set_tempo", tempo=500000, time=0))
        self.assertEqual(track[1], mido.Message("program_change", channel=0, program=24, time=0))
        notes = [(m.time, m.note, m.velocity) for m in track[2:-1]]
        self.assertTrue(all(m.type == "note_on" and m.channel == 0 for m in track[2:-1]))
        self.assertEqual(notes, riff_events())
        self.assertEqual(track[-1].type, "end_of_track")
        self.assertAlmostEqual(midi.length, 8.5, places=9)
        self.assertEqual(os.listdir(self.dir.name), ["riff.mid"])

    def test_upper_case_ending_and_midi_ending(self):
        for name in ("TUNE.MID", "tune.midi", "Tune.Midi"):
            path = os.path.join(self.dir.name, name)
            self.assertEqual(run(["C 4", "1"], path).returncode, 0)
            notes = [(m.time, m.note, m.velocity) for m in mido.MidiFile(path).tracks[0] if m.type == "note_on"]
            self.assertEqual(notes, [(0, 60, 127), (100, 60, 0)])

    def test_existing_file_replaced_only_when_complete(self):
        with open(self.path, "wb") as old:
            old.write(b"old")
        # The riff's file is 244 bytes: a limit of 100 makes its write fail, once the file was opened.
        failed = subprocess.run([PROGRAM], env=dict(os.environ, PLINKOTONE_OUTPUT=self.path), capture_output=True,
                                text=True, check=False,
                                preexec_fn=lambda: resource.setrlimit(resource.RLIMIT_FSIZE, (100, 100)))
        self.assertEqual(failed.returncode, 1)
        self.assertIn(f"Cannot write {self.path} - File too large", failed.stdout)
        with open(self.path, "rb") as kept:
            self.assertEqual(kept.read(), b"old")
        self.assertEqual(os.listdir(self.dir.name), ["riff.mid"])
        self.assertEqual(run(["C 4", "1"], self.path).returncode, 0)
        self.assertEqual(len(mido.MidiFile(self.path).tracks[0]), 5)
        self.assertEqual(os.listdir(self.dir.name), ["riff.mid"])

if __name__ == "__main__":
    unittest.main()
