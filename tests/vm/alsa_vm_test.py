"""The ALSA sequencer output against a real kernel sequencer, in a VM.

Boots a Debian kernel under QEMU once, runs tests/vm/guest_tests.sh in it and
checks each scenario's results here.
"""
import os
import subprocess
import sys
import unittest

WORK = sys.argv.pop(4)
REALTIME_PROBE = sys.argv.pop(3)
PROBE = sys.argv.pop(2)
PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
import re  # noqa: E402

from vm_results import arrived_after_exit, messages, parse, riff, unreleased  # noqa: E402


class AlsaSequencerInVm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run([os.path.join(HERE, "make_vm.sh"), WORK, PROGRAM, PROBE, REALTIME_PROBE], check=True)
        subprocess.run([os.path.join(HERE, "run_vm.sh"), WORK], check=True)
        with open(os.path.join(WORK, "results-alsa.log"), encoding="utf-8", errors="replace") as f:
            results = f.read()
        if "guest-exit 0" not in results:
            with open(os.path.join(WORK, "console-alsa.log"), errors="replace") as console:
                raise AssertionError("the guest did not finish:\n" + results[-3000:] + console.read()[-3000:])
        cls.s = parse(results)

    def test_riff_into_midi_through(self):
        run = self.s["riff_through"]
        self.assertEqual(run["status"], 0, run["stderr"])
        self.assertEqual(
            run["stdout"],
            "No Args Supplied, Runing Default Tune...\nGenerating MIDI output for 26 notes...Done!\n"
            "Playing MIDI Sequence...Complete!\nClosing MIDI Device...Complete!\nExiting, Code 0\n")
        events = run["events"]
        self.assertEqual(messages(events), [("pgm", 24)] + [(n, v) for n, v, _ in riff()])
        self.assertTrue(all(e[1] == "on" and e[2] == "0" for e in events[1:]))
        times = [int(e[0]) / 1e6 for e in events[1:]]
        total = times[-1] - times[0]
        self.assertAlmostEqual(total, 8500, delta=5, msg="tune length %.2f ms" % total)
        expected = 0
        for (_, _, delay), at in zip(riff(), times):
            expected += delay * 10
            # Single events jitter by several milliseconds under emulation.
            self.assertAlmostEqual(at - times[0], expected, delta=25)
        print("riff in the VM: %.2f ms from first to last note (8500 expected)" % total)

    def test_riff_plays_from_a_queue_of_its_own_on_the_high_resolution_timer(self):
        queues = self.s["riff_through"]["queues"]
        queue = re.search(r"queue (\d+): \[Plinkotone\]", queues)
        self.assertIsNotNone(queue, queues)
        self.assertRegex(queues, r"Timer for queue %s : HR timer" % queue.group(1))

    def test_nothing_arrives_after_the_program_has_exited(self):
        for name in ("riff_through", "sigint", "sigint_reader_gone", "nohup_hangup", "background_sigint", "ctrl_z"):
            self.assertEqual(arrived_after_exit(self.s[name]), [], name)

    def test_without_a_queue_the_messages_go_out_directly(self):
        run = self.s["no_queue"]
        self.assertEqual(run["status"], 0, run["stderr"])
        self.assertEqual(run["stderr"].count("plinkotone: no sequencer queue to play from ("), 1, run["stderr"])
        self.assertIn("each message goes out directly at its time\n", run["stderr"])
        self.assertEqual(messages(run["events"]), [("pgm", 24), (40, 127), (47, 127), (40, 0), (47, 0), (42, 127), (42, 0)])

    def test_raw_bytes_on_virtual_port(self):
        run = self.s["raw_bytes"]
        self.assertEqual(run["status"], 0, run["stderr"])
        raw = [int(b, 16) for e in run["events"] for b in e]
        # The kernel's encoder drops repeated status bytes (running status);
        # expanded, the stream is exactly the messages sent.
        expanded, status, k = [], None, 0
        while k < len(raw):
            if raw[k] & 0x80:
                status, k = raw[k], k + 1
            size = 1 if status & 0xF0 == 0xC0 else 2
            expanded.append([status] + raw[k:k + size])
            k += size
        self.assertEqual(expanded, [[0xC0, 0x18], [0x90, 40, 127], [0x90, 47, 127], [0x90, 40, 0],
                                    [0x90, 47, 0], [0x90, 42, 127], [0x90, 42, 0]])
        self.assertEqual(raw[:3], [0xC0, 0x18, 0x90])

    def test_default_skips_midi_through(self):
        run = self.s["default_none"]
        self.assertNotEqual(run["status"], 0)
        self.assertIn("Error opening the default MIDI Out device!\r\n", run["stdout"])
        self.assertIn("No ALSA sequencer port announces a synthesizer", run["stderr"])
        self.assertIn("Exiting, Code %d\n" % run["status"], run["stdout"])

    def test_default_picks_synth_port_and_names_it(self):
        run = self.s["default_synth"]
        self.assertEqual(run["status"], 0)
        self.assertRegex(run["stderr"], r"^plinkotone: playing on \d+:0 FakeSynth\n$")
        self.assertEqual(messages(run["events"]), [("pgm", 24), (60, 127), (60, 0)])

    def test_default_picks_a_real_fluidsynth_server(self):
        run = self.s["default_fluidsynth"]
        self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
        self.assertRegex(run["stderr"], r"^plinkotone: playing on \d+:0 FLUID Synth \(\d+\)\n$")
        self.assertEqual([" ".join(e[1:]) for e in run["events"]],
                         ["prog 0 0 24", "noteon 0 40 127", "noteon 0 47 127", "noteoff 0 40 0", "noteoff 0 47 0",
                          "noteon 0 42 127", "noteoff 0 42 0"])

    def test_alsa_output_ports_is_honoured(self):
        run = self.s["alsa_output_ports"]
        self.assertEqual(run["status"], 0)
        self.assertEqual(run["stderr"], "plinkotone: playing on 14:0 Midi Through\n")
        self.assertEqual(messages(run["events"]), [("pgm", 24), (60, 127), (60, 0)])

    def test_unknown_address_lists_ports(self):
        run = self.s["bad_address"]
        self.assertEqual(run["status"], 2)
        self.assertIn('No sequencer port matches "NoSuchSynth"', run["stdout"])
        self.assertIn("14:0 Midi Through (Midi Through Port-0)", run["stderr"])

    def test_ctrl_c_releases_sounding_notes(self):
        run = self.s["sigint"]
        self.assertEqual(run["status"], 130)
        self.assertIn("Playing MIDI Sequence...Interrupted!\n", run["stdout"])
        self.assertTrue(run["stdout"].endswith("Exiting, Code 130\n"))
        self.assertEqual(unreleased(run["events"]), {})
        self.assertLess(len(run["events"]), 53)

    def test_ctrl_c_with_the_reader_gone(self):
        run = self.s["sigint_reader_gone"]
        self.assertEqual(run["status"], 130)
        self.assertIn("plinkotone: stopped by SIGINT; released", run["stderr"])
        self.assertGreater(len(run["events"]), 1)
        self.assertEqual(unreleased(run["events"]), {})

    def test_destination_gone_is_reported(self):
        run = self.s["destination_gone"]
        self.assertEqual(run["status"], 1)
        self.assertIn("Doomed - No such file or directory\r\n", run["stdout"])
        self.assertTrue(run["stdout"].endswith("Closing MIDI Device...Complete!\nExiting, Code 1\n"))

    def test_signals_the_caller_ignores_do_not_stop_the_tune(self):
        for name in ("nohup_hangup", "background_sigint"):
            run = self.s[name]
            self.assertEqual(run["status"], 0, name + ": " + run["stderr"])
            self.assertEqual(len(run["events"]), 53, name)
            self.assertEqual(unreleased(run["events"]), {}, name)
            self.assertTrue(run["stdout"].endswith("Closing MIDI Device...Complete!\nExiting, Code 0\n"), name)

    def test_ctrl_z_releases_the_sounding_notes_and_resumes_on_schedule(self):
        run = self.s["ctrl_z"]
        self.assertEqual(run["status"], 0, run["stderr"])
        self.assertIn("State:\tT (stopped)", run["stderr"])
        events = run["events"]
        sent, times = messages(events)[1:], [int(e[0]) / 1e6 for e in events[1:]]
        gaps = [b - a for a, b in zip(times, times[1:])]
        stop = max(range(len(gaps)), key=gaps.__getitem__)
        self.assertGreater(gaps[stop], 900, "the program was stopped for about a second")
        # Before the stop: the tune up to the second chord's strikes, then both
        # chord notes released at once.
        played = [(n, v) for n, v, _ in riff(25)]
        self.assertEqual(sent[:stop - 1], played[:stop - 1])
        self.assertEqual(sorted(sent[stop - 1:stop + 1]), [(40, 0), (47, 0)])
        # After it: the rest of the tune as written, each message keeping its
        # interval to the one before it.
        rest = riff(25)[stop - 1:]
        self.assertEqual(sent[stop + 1:], [(n, v) for n, v, _ in rest])
        worst = max(abs(b - a - delay * 10) for (_, _, delay), a, b in zip(rest[1:], times[stop + 1:], times[stop + 2:]))
        self.assertLess(worst, 25, "a wait after the pause off by %.1f ms" % worst)
        print("Ctrl-Z: stopped %.0f ms; after it, the worst wait off by %.2f ms" % (gaps[stop], worst))

    def test_real_time_scheduling_through_the_rtprio_limit(self):
        limited, unlimited = self.s["rtprio_limit"], self.s["rtprio_none"]
        for run in (limited, unlimited):
            self.assertEqual(run["status"], 0, run["stderr"])
            self.assertEqual(run["stderr"], "")
        self.assertIn("during FIFO,FIFO,FIFO,FIFO,FIFO,FIFO\nafter OTHER\n", limited["stdout"])
        self.assertIn("during OTHER,OTHER,OTHER,OTHER,OTHER,OTHER\nafter OTHER\n", unlimited["stdout"])

    def test_built_in_synthesizer_on_a_sound_card(self):
        run = self.s["synth_live"]
        self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
        self.assertEqual(run["stdout"], "Generating MIDI output for 3 notes...Done!\nPlaying MIDI Sequence...Complete!\n"
                                        "Closing MIDI Device...Complete!\nExiting, Code 0\n")
        # An emulated CPU may hold a message past 2 ms, which the program
        # rightly reports; nothing else may show.
        logged = [l for l in run["stderr"].splitlines() if "went out more than 2 ms late" not in l]
        self.assertEqual(logged, [], "nothing of the synthesizer's or ALSA's own logging")

    def test_default_goes_on_to_the_built_in_synthesizer(self):
        run = self.s["default_builtin_synth"]
        self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
        self.assertEqual(run["stderr"], "plinkotone: playing on the built-in synthesizer (alsa audio)\n")


if __name__ == "__main__":
    unittest.main(verbosity=2)
