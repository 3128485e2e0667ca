"""The ALSA sequencer output against a real kernel sequencer, in a VM.

Boots a Debian kernel under QEMU once, runs tests/vm/guest_tests.sh in it and
checks each scenario's results here.
"""
import os
import re
import subprocess
import sys
import unittest

WORK = sys.argv.pop(4)
REALTIME_PROBE = sys.argv.pop(3)
PROBE = sys.argv.pop(2)
PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vm_results import (arrived_after_exit, messages, parse, places, reference_noise, riff, unreleased,  # noqa: E402
                        wait_bound)

# What the program may add to the emulator's noise on its own: the reference
# sender wakes for its deadlines, and the program's queue is at least as near.
ALLOWANCE_MS = 5
# The program's own line about messages it sent late, which an emulated CPU
# may rightly cause.
LATE_LINE = re.compile(r"^plinkotone: \d+ messages? went out more than (\d+) ms late \(worst ([\d.]+) ms\);.*\n",
                       re.M)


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
        bound = self.bound()
        off = places(times, [delay for _, _, delay in riff()])
        worst = max(off, key=abs)
        print(f"riff in the VM: {total:.2f} ms from first to last note (8500 expected), worst message "
              f"{worst:+.2f} ms off its place, judged within {bound:.2f} ms")
        # Deadlines count from the start: the total is off by no more than a single wait.
        self.assertLessEqual(abs(total - 8500), bound, "tune length %.2f ms" % total)
        self.assertLessEqual(abs(worst), bound, f"messages off their places (ms): {off}")

    def stderr_judged(self, run):
        """The program's standard error without its line about late
        messages, whose worst must be within this run's bound (beyond the
        output's own slack: the line's threshold less the 2 ms it allows
        every output)."""
        for late in LATE_LINE.finditer(run["stderr"]):
            beyond_slack = float(late.group(2)) - (int(late.group(1)) - 2)
            self.assertLessEqual(beyond_slack, self.bound(), late.group(0))
        return LATE_LINE.sub("", run["stderr"])

    @classmethod
    def bound(cls):
        """The bound for a single wait in this run, from the reference sender's spread."""
        if not hasattr(cls, "_bound"):
            noise = reference_noise(cls.s["reference_before"], cls.s["reference_after"])
            cls._bound = wait_bound(noise, ALLOWANCE_MS)
            print(f"reference sender in the guest: worst {noise:.2f} ms off its place, so a wait is judged "
                  f"within {ALLOWANCE_MS} + 2 x {noise:.2f} = {cls._bound:.2f} ms")
        return cls._bound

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
        # Named by its client: the port taken is said.
        self.assertRegex(self.stderr_judged(run), r"^plinkotone: playing on \d+:0 Virtual Raw MIDI 0-0\n$")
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
        self.assertIn("ALSA sequencer: none of its", run["stderr"])
        self.assertIn("ports announces a synthesizer (Midi Through forwards to nothing)", run["stderr"])
        self.assertIn("Exiting, Code %d\n" % run["status"], run["stdout"])

    def test_default_picks_synth_port_and_names_it(self):
        run = self.s["default_synth"]
        self.assertEqual(run["status"], 0)
        self.assertRegex(self.stderr_judged(run), r"^plinkotone: playing on \d+:0 FakeSynth\n$")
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
        self.assertEqual(self.stderr_judged(run), "plinkotone: playing on 14:0 Midi Through\n")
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

    def test_ctrl_c_releases_sounding_notes_at_every_destination(self):
        run = self.s["sigint_two_destinations"]
        self.assertEqual(run["status"], 130, run["stderr"])
        self.assertIn("Playing MIDI Sequence...Interrupted!\n", run["stdout"])
        self.assertIn("plinkotone: playing on 14:0 Midi Through, ", run["stderr"])
        through = run["events"]
        second = [line.split() for line in run.get("second", "").splitlines()]
        exited = int(run["exited"].split()[0])
        for label, events in (("Midi Through", through), ("the probe's port", second)):
            self.assertGreater(len(events), 1, label)
            self.assertLess(len(events), 53, label)
            self.assertEqual(unreleased(events), {}, label)
            self.assertEqual([e for e in events if int(e[0]) > exited], [], label + ": after the program had exited")
        # Each destination had the same messages, in the same order.
        self.assertEqual(messages(second), messages(through))

    def test_ctrl_c_waiting_for_a_full_destination_releases_the_notes_at_the_other(self):
        run = self.s["sigint_one_destination_full"]
        self.assertEqual(run["status"], 130, run["stdout"] + run["stderr"])
        events = run["events"]
        print(f"Ctrl-C waiting for the full destination: {len(events)} messages at Midi Through")
        self.assertGreaterEqual(len(events), 65, "the strike sent directly reached Midi Through")
        self.assertEqual(unreleased(events), {})
        self.assertEqual(arrived_after_exit(run), [])

    def test_ctrl_c_with_the_reader_gone(self):
        run = self.s["sigint_reader_gone"]
        self.assertEqual(run["status"], 130)
        self.assertIn("plinkotone: stopped by SIGINT; released", run["stderr"])
        self.assertGreater(len(run["events"]), 1)
        self.assertEqual(unreleased(run["events"]), {})

    def test_signals_at_many_moments_release_each_sounding_note_once(self):
        # The tune as the program plays it: (note, velocity) after the program change.
        tune = [(40, 127), (47, 127), (40, 0), (47, 0), (42, 127), (42, 0), (43, 127), (48, 127), (52, 127),
                (43, 0), (48, 0), (52, 0)]
        # Their places in the tune (ms).
        grid = [0, 0, 20, 40, 40, 90, 90, 90, 90, 120, 150, 180]
        bound = self.bound()
        closing = re.compile(r"plinkotone: stopped by (SIG\w+)(?:; released (\d+) sounding notes?)?\n")
        for signal, name, status in ((15, "SIGTERM", 143), (2, "SIGINT", 130)):
            runs = {k: v for k, v in self.s.items() if k.startswith(f"sweep_{signal}_")}
            self.assertGreaterEqual(len(runs), 40, name)
            counts = {}
            for label, run in sorted(runs.items()):
                with self.subTest(label):
                    received = messages(run["events"])
                    self.assertEqual(received[:1], [("pgm", 24)], label)
                    self.assertEqual(arrived_after_exit(run), [], label)
                    # Each note struck and released in turn, and nothing left on.
                    for note in {n for n, _ in received[1:]}:
                        turns = [v > 0 for n, v in received[1:] if n == note]
                        self.assertEqual(turns, [True, False] * (len(turns) // 2), f"{label}: note {note}: {received}")
                    self.assertEqual(unreleased(run["events"]), {}, label)
                    if run["status"] == 0:
                        # Too late: the tune was complete.
                        self.assertEqual(received[1:], tune, label)
                        counts["complete"] = counts.get("complete", 0) + 1
                        continue
                    self.assertEqual(run["status"], status, label + ": " + run["stderr"])
                    said = closing.search(run["stderr"])
                    self.assertIsNotNone(said, label + ": " + run["stderr"])
                    self.assertEqual(said.group(1), name, label)
                    if said.group(2) is None:
                        # The tail cut short: the whole tune had been delivered.
                        self.assertEqual(received[1:], tune, label)
                        counts["tail"] = counts.get("tail", 0) + 1
                        continue
                    released = int(said.group(2))
                    # The releases that the signal made are what follows the
                    # part of the tune that was played, and they came after
                    # the signal; the tune's messages that came after it are
                    # on their places. Where the next messages of the tune
                    # are the same releases at about their time, either
                    # reading holds.
                    times = [int(e[0]) / 1e6 for e in run["events"][1:]]
                    signalled = int(run["exited"].split("signal ")[1].split()[0]) / 1e6
                    readings = [len(times) - k for k in range(len(times) + 1)
                                if received[1:k + 1] == tune[:k] and all(v == 0 for _, v in received[k + 1:])
                                and all(t <= signalled or abs(t - times[0] - grid[j]) <= bound
                                        for j, t in enumerate(times[:k]))
                                and all(t >= signalled - 1 for t in times[k:])]
                    self.assertIn(released, readings, f"{label}: released {released}, received {received[1:]}")
                    counts[released] = counts.get(released, 0) + 1
            print(f"{name} at {len(runs)} moments: closing lines {counts}")

    def test_destination_gone_is_reported(self):
        run = self.s["destination_gone"]
        self.assertEqual(run["status"], 1)
        self.assertIn("Doomed - No such file or directory\r\n", run["stdout"])
        self.assertTrue(run["stdout"].endswith("Closing MIDI Device...Complete!\nExiting, Code 1\n"))

    def test_destination_gone_with_the_end_queued_is_reported(self):
        run = self.s["destination_gone_with_the_end_queued"]
        self.assertEqual(run["status"], 1, run["stdout"] + run["stderr"])
        self.assertLess(len(run["events"]), 53, "the destination left before the tune's end")
        self.assertIn("Closing MIDI Device...Cannot send to ", run["stdout"])
        self.assertIn(" Doomed - No such file or directory\r\n", run["stdout"])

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
        # After it: the rest of the tune as written but for the chord notes'
        # own releases (each note is released once), each message keeping its
        # interval to the one before it.
        rest, early, carried = [], {40, 47}, 0
        for note, velocity, delay in riff(25)[stop - 1:]:
            if velocity == 0 and note in early:
                early.discard(note)
                carried += delay
            else:
                rest.append((note, velocity, delay + carried))
                carried = 0
        self.assertEqual(sent[stop + 1:], [(n, v) for n, v, _ in rest])
        self.assertEqual(unreleased(events), {})
        after = places(times[stop + 1:], [0] + [delay for _, _, delay in rest[1:]])
        worst = max(after, key=abs)
        bound = self.bound()
        print(f"Ctrl-Z: stopped {gaps[stop]:.0f} ms; after it, the worst message {worst:+.2f} ms off its place, "
              f"judged within {bound:.2f} ms")
        self.assertLessEqual(abs(worst), bound, f"messages after the pause off their places (ms): {after}")

    def test_real_time_scheduling_through_the_rtprio_limit(self):
        limited, unlimited = self.s["rtprio_limit"], self.s["rtprio_none"]
        for run in (limited, unlimited):
            self.assertEqual(run["status"], 0, run["stderr"])
            self.assertEqual(self.stderr_judged(run), "")
        self.assertIn("during FIFO,FIFO,FIFO,FIFO,FIFO,FIFO\nafter OTHER\n", limited["stdout"])
        self.assertIn("during OTHER,OTHER,OTHER,OTHER,OTHER,OTHER\nafter OTHER\n", unlimited["stdout"])

    def test_built_in_synthesizer_on_a_sound_card(self):
        run = self.s["synth_live"]
        self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
        self.assertEqual(run["stdout"], "Generating MIDI output for 3 notes...Done!\nPlaying MIDI Sequence...Complete!\n"
                                        "Closing MIDI Device...Complete!\nExiting, Code 0\n")
        # An emulated CPU may hold a message past 2 ms, which the program
        # rightly reports; nothing else may show.
        self.assertEqual(self.stderr_judged(run), "", "nothing of the synthesizer's or ALSA's own logging")

    def test_default_goes_on_to_the_built_in_synthesizer(self):
        run = self.s["default_builtin_synth"]
        self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
        self.assertEqual(self.stderr_judged(run), "plinkotone: playing on the built-in synthesizer (alsa audio)\n")

    def test_list_shows_every_port_and_marks_the_default(self):
        run = self.s["list_ports"]
        self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
        self.assertEqual(run["stdout"], "No Args Supplied, Runing Default Tune...\n"
                                        "Generating MIDI output for 26 notes...Done!\nExiting, Code 0\n")
        listed = run["stderr"]
        print("the list in the VM:\n" + listed)
        self.assertIn("\n    14:0 ", listed)
        self.assertIn("Midi Through: Midi Through Port-0 (forwards to nothing)", listed)
        self.assertRegex(listed, r"\n    \d+:0 +FakeSynth: .*, a synthesizer\n")
        self.assertRegex(listed, r"Virtual Raw MIDI 0-0")
        # FluidSynth came first, so the default takes it; nothing else is marked.
        marked = [line for line in listed.splitlines() if line.startswith("  * ")]
        self.assertEqual(len(marked), 1, listed)
        self.assertRegex(marked[0], r"^  \* \d+:0 +FLUID Synth \(\d+\): Synth input port \(\d+:0\), a synthesizer$")
        # The dummy sound card is there for the built-in synthesizer.
        self.assertRegex(listed, r"\nbuilt-in synthesizer\n    synth  the built-in synthesizer on alsa \(hw:\d+,0\)\n")
        self.assertIn("JACK MIDI\n", listed)

    def test_each_listed_value_selects_its_port(self):
        for name in ("list_value_probe", "list_value_through"):
            with self.subTest(name):
                run = self.s[name]
                self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
                self.assertEqual(messages(run["events"]), [("pgm", 24), (60, 127), (60, 0)])
        run = self.s["list_value_fluidsynth"]
        self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
        value = run["stderr"].split("value ")[1].split()[0]
        # The FluidSynth client's port, while the tune played: connected from
        # the program's client.
        fluid = run["stderr"].split("FLUID Synth")[1].split("Client")[0]
        self.assertRegex(fluid, r"Connected From: \d+:0", run["stderr"])
        self.assertRegex(value, r"^\d+:0$")

if __name__ == "__main__":
    unittest.main(verbosity=2)
