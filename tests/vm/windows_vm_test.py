"""The Windows program's own MIDI mapper path, end to end: cross-built, run
under Wine in the test VM, whose winmm MIDI driver plays through the guest
kernel's sequencer into Midi Through, where a probe records every message.

    windows_vm_test.py WORK WINDOWS_BUILD PROGRAM PROBE REALTIME_PROBE

WINDOWS_BUILD is the cross-build that the test windows_cross_build makes
(cmake --preset windows -B WINDOWS_BUILD), shared with the Wine test.

The guest shares the host's root file system read-only over 9p with a
writable layer in memory, and runs the host's own Wine with a prefix made
here. A Wine process that has loaded the ALSA MIDI driver often dies at its
normal exit, after the program's closing line (Wine's fault: a tiny program
that only counts MIDI devices does the same); where Wine keeps no exit
status, the closing line "Exiting, Code N" stands for it.
"""
import os
import re
import subprocess
import sys
import unittest

REALTIME_PROBE = sys.argv.pop(5)
PROBE = sys.argv.pop(4)
PROGRAM = sys.argv.pop(3)
CROSS_BUILD = sys.argv.pop(2)
WORK = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vm_results import messages, parse, places, reference_noise, riff, unreleased, wait_bound  # noqa: E402

PREFIX = os.path.join(WORK, "wine-prefix")
EXE = os.path.join(CROSS_BUILD, "app", "plinkotone.exe")
CRASHES = []
# What Wine adds on its own to the emulator's noise: its waitable timers go
# through the Wine server, a few round trips per wait, each slowed down by
# the emulation.
ALLOWANCE_MS = 20


def closing_status(run, expected):
    """The exit status, or the closing line's code where Wine's exit crash took the status."""
    if run["status"] == expected:
        return expected
    found = re.search(r"Exiting, Code (-?\d+)\r\n$", run["stdout"])
    if found and run["status"] >= 128:
        CRASHES.append(run["status"])
        return int(found.group(1))
    return run["status"]


class WindowsInVm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.path.exists(EXE), f"no {EXE}: the test windows_cross_build makes it"
        os.makedirs(WORK, exist_ok=True)
        if not os.path.exists(os.path.join(PREFIX, "system.reg")):
            env = dict(os.environ, WINEPREFIX=PREFIX, WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
            env.pop("DISPLAY", None)
            subprocess.run(["wineboot", "-i"], env=env, check=True, capture_output=True)
            subprocess.run(["wineserver", "-w"], env=env, check=True)
        with open(os.path.join(WORK, "windows.conf"), "w", encoding="utf-8") as conf:
            conf.write(f"EXE='{EXE}'\nPROBE='{PROBE}'\nPREFIX='{PREFIX}'\n")
        subprocess.run([os.path.join(HERE, "make_vm.sh"), WORK, PROGRAM, PROBE, REALTIME_PROBE], check=True)
        subprocess.run([os.path.join(HERE, "run_vm.sh"), WORK, "windows"], check=True)
        with open(os.path.join(WORK, "results-windows.log"), encoding="utf-8", errors="replace") as f:
            results = f.read()
        if "guest-exit" not in results:
            with open(os.path.join(WORK, "console-windows.log"), errors="replace") as console:
                raise AssertionError("the guest did not finish:\n" + results[-3000:] + console.read()[-3000:])
        cls.s = parse(results)

    @classmethod
    def tearDownClass(cls):
        print(f"Wine's exit crash seen in {len(CRASHES)} of the runs checked (statuses {CRASHES})")

    def test_riff_through_the_midi_mapper(self):
        run = self.s["riff_mapper"]
        self.assertEqual(closing_status(run, 0), 0, run["stdout"] + run["stderr"])
        self.assertEqual(run["stdout"],
                         "No Args Supplied, Runing Default Tune...\r\nGenerating MIDI output for 26 notes...Done!\r\n"
                         "Playing MIDI Sequence...Complete!\r\nClosing MIDI Device...Complete!\r\nExiting, Code 0\r\n")
        events = run["events"]
        # Releases arrive as Note On velocity 0, exactly as sent.
        self.assertTrue(all(e[1] == "on" for e in events[1:]), events[:5])
        self.assertEqual(messages(events), [("pgm", 24)] + [(n, v) for n, v, _ in riff()])
        times = [int(e[0]) / 1e6 for e in events[1:]]
        total = times[-1] - times[0]
        bound = self.bound()
        off = places(times, [delay for _, _, delay in riff()])
        worst = max(off, key=abs)
        startup = re.search(r"startup_ms (\d+)", run["stderr"])
        print(f"Windows riff in the VM: {total:.2f} ms first to last note (8500 expected), worst message "
              f"{worst:+.2f} ms off its place, judged within {bound:.2f} ms; Wine start to first message "
              f"{startup.group(1) if startup else '?'} ms")
        # Under emulation, one wait in a run is now and then hundreds of
        # milliseconds off (in the sender: the kernel stamps each arrival),
        # and the program is back on schedule at once, since its deadlines
        # count from the start. So each message is judged against its place
        # in the tune (from the first note), and one stall may hold back the
        # messages due during it: consecutive ones, at most a chord's strikes
        # and releases (4), and every message after them on its place again.
        missed = [k for k, o in enumerate(off) if abs(o) > bound]
        self.assertLessEqual(len(missed), 4, f"{len(missed)} messages off their places by over {bound:.2f} ms: "
                                             f"{[round(off[k], 1) for k in missed]}")
        if missed:
            self.assertEqual(missed, list(range(missed[0], missed[0] + len(missed))),
                             f"more than one stall: messages {missed} off their places by over {bound:.2f} ms")
            print(f"one stall: {len(missed)} message(s) up to {max(abs(off[k]) for k in missed):.1f} ms off their "
                  "places, the next ones on them again")
        else:
            # The total is off by no more than a single wait, when its ends are on their places.
            self.assertLessEqual(abs(total - 8500), bound, "tune length %.2f ms" % total)

    @classmethod
    def bound(cls):
        """The bound for a single wait in this run, from the reference sender's spread."""
        if not hasattr(cls, "_bound"):
            noise = reference_noise(cls.s["reference_before"], cls.s["reference_after"])
            cls._bound = wait_bound(noise, ALLOWANCE_MS)
            print(f"reference sender in the guest: worst {noise:.2f} ms off its place, so a wait under Wine is "
                  f"judged within {ALLOWANCE_MS} + 2 x {noise:.2f} = {cls._bound:.2f} ms")
        return cls._bound

    def test_short_tune_with_tempo_factor(self):
        run = self.s["tempo_factor"]
        self.assertEqual(closing_status(run, 0), 0, run["stdout"] + run["stderr"])
        self.assertEqual(messages(run["events"]), [("pgm", 24), (42, 127), (42, 0), (43, 127), (43, 0), (48, 127),
                                                   (48, 0)])
        times = [int(e[0]) / 1e6 for e in run["events"][1:]]
        off = places(times, (0, 25, 0, 25, 0, 50))
        bound = self.bound()
        print(f"Windows, tempo factor 2: the worst message {max(off, key=abs):+.2f} ms off its place, judged "
              f"within {bound:.2f} ms")
        self.assertLessEqual(max(abs(o) for o in off), bound, f"messages off their places (ms): {off}")

    def test_list_shows_the_mapper_and_every_device(self):
        run = self.s["list"]
        self.assertEqual(closing_status(run, 0), 0, run["stdout"] + run["stderr"])
        self.assertEqual(run["stdout"], "No Args Supplied, Runing Default Tune...\r\n"
                                        "Generating MIDI output for 26 notes...Done!\r\nExiting, Code 0\r\n")
        listed = run["stderr"].replace("\r", "")
        print("the list under Wine:\n" + listed)
        self.assertIn("\n  * mapper  the MIDI mapper", listed)
        self.assertRegex(listed, r"\n    \d+ +Midi Through Port-0 ")
        self.assertIn("tune.mid", listed)

    def test_device_chosen_by_number_and_by_name(self):
        tune = [("pgm", 24), (42, 127), (42, 0), (43, 127), (43, 0), (48, 127), (48, 0)]
        for scenario in ("device_by_number", "device_by_name"):
            with self.subTest(scenario):
                run = self.s[scenario]
                self.assertEqual(closing_status(run, 0), 0, run["stdout"] + run["stderr"])
                self.assertEqual(messages(run["events"]), tune)
                times = [int(e[0]) / 1e6 for e in run["events"][1:]]
                for (a, b), wanted in zip(zip(times, times[1:]), (250, 0, 250, 0, 500)):
                    self.assertAlmostEqual(b - a, wanted, delta=30)
        # Found by its name, in any case: the device taken is named.
        self.assertNotIn("playing on", self.s["device_by_number"]["stderr"])
        self.assertRegex(self.s["device_by_name"]["stderr"].replace("\r", ""),
                         r"(^|\n)plinkotone: playing on MIDI output \d+ Midi Through Port-0\n")

    def test_unknown_device_lists_the_devices(self):
        run = self.s["unknown_device"]
        self.assertEqual(closing_status(run, 2), 2, run["stdout"] + run["stderr"])
        said = run["stderr"].replace("\r", "")
        self.assertIn('No MIDI output device matches "No Such Synth". Devices: ', run["stdout"])
        self.assertIn("Midi Through Port-0", run["stdout"])
        self.assertIn('plinkotone: No MIDI output device matches "No Such Synth". Devices:\n', said)
        self.assertRegex(said, r"plinkotone:   \d+ Midi Through Port-0\n")

    def test_ctrl_c_releases_the_chord(self):
        run = self.s["ctrl_c"]
        self.assertEqual(closing_status(run, 130), 130, run["stdout"] + run["stderr"])
        self.assertIn("Playing MIDI Sequence...Interrupted!\r\n", run["stdout"])
        self.assertTrue(run["stdout"].endswith("Exiting, Code 130\r\n"), run["stdout"])
        self.assertGreater(len(run["events"]), 5)
        self.assertLess(len(run["events"]), 53)
        self.assertEqual(unreleased(run["events"]), {}, "every struck note released")

    def test_no_sequencer_port_is_the_systems_error(self):
        run = self.s["no_port"]
        code = closing_status(run, run["status"])
        lines = run["stdout"].split("\r\n")
        self.assertEqual(lines[1], "Error opening the default MIDI Out device!\r", run["stdout"])
        self.assertTrue(lines[2].strip(), "the system's text for the error")
        self.assertNotEqual(code, 0)
        self.assertTrue(run["stdout"].endswith(f"Exiting, Code {code}\r\n"), run["stdout"])
        # The reason first, then the ways on in cmd's and PowerShell's words.
        said = [l for l in run["stderr"].replace("\r", "").splitlines() if l.startswith("plinkotone: ")]
        self.assertTrue(said[0].startswith("plinkotone: " + lines[2].strip()[:100]), said)
        self.assertIn("plinkotone: To list the outputs there are: set PLINKOTONE_OUTPUT=list, then plinkotone", said)
        self.assertIn('plinkotone:   in PowerShell: $env:PLINKOTONE_OUTPUT = "list", then .\\plinkotone', said)
        print(f"no sequencer port under Wine: code {code}, {lines[2].strip()!r}")


if __name__ == "__main__":
    unittest.main(verbosity=2)
