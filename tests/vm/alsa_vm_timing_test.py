"""The sequencer output's timing against the kernel sequencer, in a VM.

The riff to Midi Through as an ordinary user without an rtprio limit, idle
and with two busy loops per vCPU, several runs each, stamped on arrival by
the receiver's kernel queue; and the longest note string at a tempo factor
of 60. Arguments: PROGRAM PROBE REALTIME_PROBE WORK [RUNS].
"""
import os
import subprocess
import sys
import unittest

RUNS = sys.argv.pop(5) if len(sys.argv) > 5 else "8"
WORK = sys.argv.pop(4)
REALTIME_PROBE = sys.argv.pop(3)
PROBE = sys.argv.pop(2)
PROGRAM = sys.argv.pop(1)
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vm_results import messages, parse, riff, riff_timing, timing_bounds, timing_figures  # noqa: E402

RIFF_STDOUT = ("No Args Supplied, Runing Default Tune...\nGenerating MIDI output for 26 notes...Done!\n"
               "Playing MIDI Sequence...Complete!\nClosing MIDI Device...Complete!\nExiting, Code 0\n")


def boot(work, runs, direct=False):
    """Runs the timing suite in the VM and returns its scenarios."""
    subprocess.run([os.path.join(HERE, "make_vm.sh"), work, PROGRAM, PROBE, REALTIME_PROBE], check=True)
    env = dict(os.environ, PLINKOTONE_VM_APPEND="plinkotone.runs=%s%s" % (runs, " plinkotone.direct=1" if direct else ""))
    subprocess.run([os.path.join(HERE, "run_vm.sh"), work, "timing"], check=True, env=env)
    with open(os.path.join(work, "results-timing.log"), encoding="utf-8", errors="replace") as f:
        results = f.read()
    if "guest-exit 0" not in results:
        with open(os.path.join(work, "console-timing.log"), errors="replace") as console:
            raise AssertionError("the guest did not finish:\n" + results[-3000:] + console.read()[-3000:])
    return parse(results)


def runs_of(scenarios, kind, condition):
    return [s for name, s in sorted(scenarios.items()) if name.startswith("%s_%s_" % (kind, condition))]


class SequencerTimingInVm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = boot(WORK, RUNS)

    def check_condition(self, condition):
        references = runs_of(self.s, "reference", condition)
        programs = runs_of(self.s, "program", condition)
        self.assertEqual(len(programs), int(RUNS))
        for run in references:
            self.assertEqual(run["status"], 0, run["stderr"])
            self.assertEqual(len(run["events"]), 53, "the reference sender's riff")
        bounds = timing_bounds([r["events"] for r in references])
        for k, run in enumerate(programs):
            self.assertEqual(run["status"], 0, run["stderr"])
            self.assertEqual(run["stdout"], RIFF_STDOUT)
            self.assertNotIn("no sequencer queue", run["stderr"])
            events = run["events"]
            self.assertEqual(messages(events), [("pgm", 24)] + [(n, v) for n, v, _ in riff()])
            off, chords, total = riff_timing(events)
            worst = max(range(len(off)), key=lambda i: abs(off[i]))
            self.assertLessEqual(abs(off[worst]), bounds["grid"],
                                 "%s run %d: message %d off the grid by %.3f ms" % (condition, k + 1, worst + 1, off[worst]))
            self.assertLessEqual(max(chords), bounds["chord"], "%s run %d: a chord's notes %.3f ms apart"
                                 % (condition, k + 1, max(chords)))
            self.assertLessEqual(abs(total - 8500), bounds["length"], "%s run %d: %.3f ms long" % (condition, k + 1, total))
        print("%s: program median %.3f / p99 %.3f / max %.3f ms; reference %.3f / %.3f / %.3f ms (%d runs)"
              % ((condition,) + timing_figures([r["events"] for r in programs]) +
                 timing_figures([r["events"] for r in references]) + (len(programs),)))

    def test_riff_on_the_grid_idle(self):
        self.check_condition("idle")

    def test_riff_on_the_grid_under_load(self):
        self.check_condition("loaded")

    # With every message due at once, the kernel would dispatch the whole
    # queue in one go, more than a destination can take: what is due goes
    # out directly, as the destination takes it.
    def test_longest_string_at_tempo_factor_60(self):
        run = self.s["longest_tempo_60"]
        self.assertEqual(run["status"], 0, run["stdout"] + run["stderr"])
        self.assertTrue(run["stdout"].endswith("Closing MIDI Device...Complete!\nExiting, Code 0\n"), run["stdout"])
        expected, received = run["events"]
        self.assertEqual(expected[1], "87381")
        self.assertEqual(received[1:], expected[1:], "every message arrives, in order")
        # All due at once: handing them over one after another is not lateness.
        self.assertNotIn("went out more than", run["stderr"])


if __name__ == "__main__":
    unittest.main(verbosity=2)
