"""The sequencer output's timing against the kernel sequencer, in a VM.

The riff (at a tempo factor of 2) to Midi Through as an ordinary user without an rtprio limit, idle
and with two busy loops per vCPU, several runs each and one to two
destinations, stamped on arrival by the receivers' kernel queues; the longest
note string at a tempo factor of 60; then the riff again on the system timer,
the high-resolution timer's module unloaded. Arguments: PROGRAM PROBE
REALTIME_PROBE WORK [RUNS].
"""
import os
import re
import subprocess
import sys
import unittest

RUNS = sys.argv.pop(5) if len(sys.argv) > 5 else "8"
WORK = sys.argv.pop(4)
REALTIME_PROBE = sys.argv.pop(3)
PROBE = sys.argv.pop(2)
PROGRAM = sys.argv.pop(1)
# On the system timer, a few runs per condition.
SYSTEM_TIMER_RUNS = min(3, int(RUNS))
HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
from vm_results import (TIMING_TEMPO, local_bound, messages, parse, riff, riff_length, riff_timing,  # noqa: E402
                        tick_lateness, ticks_near, timing_bounds, timing_figures, without_ticks)

# The reference's ticks (guest_timing.sh): every millisecond on the
# high-resolution timer, every 4 ms (its tick) on the system timer.
TICK_MS = 1
SYSTEM_TIMER_TICK_MS = 4

RIFF_STDOUT = ("Generating MIDI output for 26 notes...Done!\n"
               "Playing MIDI Sequence...Complete!\nClosing MIDI Device...Complete!\nExiting, Code 0\n")


def boot(work, runs, direct=False):
    """Runs the timing suite in the VM and returns its scenarios."""
    subprocess.run([os.path.join(HERE, "make_vm.sh"), work, PROGRAM, PROBE, REALTIME_PROBE], check=True)
    env = dict(os.environ, PLINKOTONE_VM_APPEND="plinkotone.runs=%s plinkotone.sysruns=%d%s"
               % (runs, SYSTEM_TIMER_RUNS, " plinkotone.direct=1" if direct else ""))
    subprocess.run([os.path.join(HERE, "run_vm.sh"), work, "timing"], check=True, env=env)
    with open(os.path.join(work, "results-timing.log"), encoding="utf-8", errors="replace") as f:
        results = f.read()
    if "guest-exit 0" not in results:
        with open(os.path.join(work, "console-timing.log"), errors="replace") as console:
            raise AssertionError("the guest did not finish:\n" + results[-3000:] + console.read()[-3000:])
    return parse(results)


def runs_of(scenarios, kind, condition):
    return [s for name, s in sorted(scenarios.items()) if name.startswith("%s_%s_" % (kind, condition))]


def events_of(run, part):
    """The events of a scenario's part: its own, or a second destination's."""
    return run["events"] if part == "events" else [line.split() for line in run.get(part, "").splitlines()]


def queue_timer(run):
    """The name of the timer that the program's queue ran on, from the
    sequencer's queues looked at while it played."""
    queues = run["queues"]
    queue = re.search(r"queue (\d+): \[Plinkotone\]", queues)
    assert queue is not None, queues
    timer = re.search(r"Timer for queue %s : (.*)" % queue.group(1), queues)
    assert timer is not None, queues
    return timer.group(1).strip()


class SequencerTimingInVm(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.s = boot(WORK, RUNS)

    def check_riff(self, run, events, bounds, label, ticks=(), tick_ms=TICK_MS):
        """The riff as played: whole, in order, each message on the grid
        within the bounds, chords together, the right length."""
        self.assertEqual(run["status"], 0, run["stderr"])
        self.assertEqual(run["stdout"], RIFF_STDOUT)
        self.assertNotIn("no sequencer queue", run["stderr"])
        self.assertEqual(messages(events), [("pgm", 24)] + [(n, v) for n, v, _ in riff(TIMING_TEMPO)], label)
        off, chords, total = riff_timing(events)
        self.assertLessEqual(max(abs(o) for o in off[:2]), bounds["opening"],
                             "%s: the opening chord %.3f ms off the rest's grid" % (label, off[0]))
        # Each message within the bound, or within what the kernel's own ticks
        # showed as it arrived.
        arrivals = [int(e[0]) / 1e6 for e in events[1:]]
        beyond = [(abs(off[i]) - local_bound(arrivals[i], ticks, bounds["allowance"], bounds["noise"], tick_ms), i)
                  for i in range(2, len(off))]
        excess, worst = max(beyond)
        if excess > 0.0:
            # What lay around it, to tell the program's path from the emulator's.
            near = ", ".join("%d %+.3f" % (k + 1, off[k]) for k in range(max(0, worst - 3), min(len(off), worst + 4)))
            near_ticks = ticks_near(arrivals[worst], ticks, tick_ms)
            ticked = ", ".join("%+.1f %+.3f" % (t - arrivals[worst], o) for t, o in near_ticks)
            then = max([abs(o) for _, o in near_ticks], default=0.0)
            self.fail("%s: message %d off the grid by %.3f ms, the queue's ticks then %.3f ms (message and ms off: %s; "
                      "the reference's ticks, ms from it and ms late: %s)"
                      % (label, worst + 1, off[worst], then, near, ticked or "none"))
        self.assertLessEqual(max(chords), bounds["chord"], "%s: a chord's notes %.3f ms apart" % (label, max(chords)))
        # Its ends judged alike: beyond the bound by what the ticks showed then.
        held = sum(local_bound(arrivals[i], ticks, 0.0, bounds["noise"], tick_ms) - bounds["noise"] for i in (2, -1))
        self.assertLessEqual(abs(total - riff_length()), bounds["length"] + held, "%s: %.3f ms long" % (label, total))

    def references(self, condition, prefix="", ticks=False, tick_ms=TICK_MS):
        references = runs_of(self.s, prefix + "reference", condition)
        riffs = []
        for run in references:
            self.assertEqual(run["status"], 0, run["stderr"])
            events = without_ticks(run["events"])
            self.assertEqual(len(events), 53, "the reference sender's riff")
            self.assertEqual(messages(events)[1:], [(n, v) for n, v, _ in riff(TIMING_TEMPO)])
            riffs.append(events)
        if ticks:
            return riffs, [tick_lateness(run["events"], tick_ms) for run in references]
        return riffs

    def check_condition(self, condition, prefix="", runs=int(RUNS), timer="HR timer", tick_ms=TICK_MS, **allowances):
        programs = runs_of(self.s, prefix + "program", condition)
        self.assertEqual(len(programs), runs)
        references, ticks = self.references(condition, prefix, ticks=True, tick_ms=tick_ms)
        bounds = timing_bounds(references, **allowances)
        # Each run beside the reference that played with it, and its ticks.
        for k, run in enumerate(programs):
            self.check_riff(run, run["events"], bounds, "%s run %d" % (condition, k + 1), ticks[k], tick_ms)
            self.assertEqual(queue_timer(run), timer)
        print("%s%s: program median %.3f / p99 %.3f / max %.3f ms; reference %.3f / %.3f / %.3f ms (%d runs)"
              % ((prefix, condition) + timing_figures([r["events"] for r in programs]) +
                 timing_figures(references) + (len(programs),)))
        return programs

    def test_riff_on_the_grid_idle(self):
        self.check_condition("idle")

    def test_riff_on_the_grid_under_load(self):
        self.check_condition("loaded")

    # Every message goes into the queue once per destination; the kernel
    # delivers each copy at its time.
    def check_two_destinations(self, condition):
        run = self.s["two_destinations_" + condition]
        self.assertEqual(queue_timer(run), "HR timer")
        references, ticks = self.references(condition, ticks=True)
        bounds = timing_bounds(references)
        for part, label in (("events", "Midi Through 14:0"), ("second", "the probe's own port")):
            events = events_of(run, part)
            # Its reference, named for the two destinations, comes last.
            self.check_riff(run, events, bounds, "%s, two destinations: %s" % (condition, label), ticks[-1])
            print("%s, two destinations, at %s: median %.3f / p99 %.3f / max %.3f ms"
                  % ((condition, label) + timing_figures([events])))

    def test_two_destinations_each_get_the_riff_on_the_grid_idle(self):
        self.check_two_destinations("idle")

    def test_two_destinations_each_get_the_riff_on_the_grid_under_load(self):
        self.check_two_destinations("loaded")

    # Without the high-resolution timer every queue runs on the system timer,
    # the reference's as well: each event leaves on the timer's next tick, so
    # a message may be off its place by a step, and the length by one, beyond
    # the allowances of the high-resolution runs (a program one step worse
    # than the reference's worst was once 3 us over a bound of one step
    # alone: the ticks themselves wander). Counted from the first message, as
    # they once were, a whole run could look a tick worse than the reference
    # (once, on a busy host, 0.9 ms beyond the bound): now from the median
    # place of the messages after the opening chord, as every run is.
    def system_timer_step(self):
        timers = self.s["system_timer"]["timers"]
        self.assertNotIn("HR timer", timers, "the high-resolution timer is gone")
        step = re.search(r"G0: system timer : ([\d.]+)us", timers)
        self.assertIsNotNone(step, timers)
        return float(step.group(1)) / 1000

    def check_system_timer(self, condition):
        step = self.system_timer_step()
        programs = self.check_condition(condition, "systimer_", SYSTEM_TIMER_RUNS, "system timer",
                                        tick_ms=SYSTEM_TIMER_TICK_MS, grid=step + 1.0,
                                        length=step + 2.0, opening=step + 5.0)
        for run in programs:
            # The system timer's cost (bench/RESULTS.md) is not said on every
            # run.
            self.assertEqual(run["stderr"], "")

    def test_riff_on_the_system_timer_idle(self):
        self.check_system_timer("idle")

    def test_riff_on_the_system_timer_under_load(self):
        self.check_system_timer("loaded")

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
