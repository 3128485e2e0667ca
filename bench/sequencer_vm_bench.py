"""The ALSA sequencer output's timing in the test VM: the program from its
own queue and with direct sends (every queue taken first, so that it falls
back to them), idle and with two busy loops per vCPU, as an ordinary user
without an rtprio limit, beside a reference sender that queues the whole riff
before it starts. Arrivals are stamped by the receiver's kernel queue.
With --busy-host the emulator shares the first two cores it may use with two
busy loops on the host, so that the guest's vCPUs and its timer ticks are held
up now and then, as on a busy build machine.

    python3 bench/sequencer_vm_bench.py [--busy-host] build/app/plinkotone build/tests/seq_probe \
        build/tests/realtime_probe /tmp/vm-bench [RUNS]
"""
import os
import subprocess
import sys

HERE = os.path.dirname(os.path.abspath(__file__))
VM = os.path.join(HERE, "..", "tests", "vm")
sys.path.insert(0, VM)
from vm_results import parse, timing_figures, without_ticks  # noqa: E402


def suite(program, probe, realtime_probe, work, runs, direct):
    subprocess.run([os.path.join(VM, "make_vm.sh"), work, program, probe, realtime_probe], check=True)
    env = dict(os.environ, PLINKOTONE_VM_APPEND="plinkotone.runs=%d%s" % (runs, " plinkotone.direct=1" if direct else ""))
    subprocess.run([os.path.join(VM, "run_vm.sh"), work, "timing"], check=True, env=env)
    with open(os.path.join(work, "results-timing.log"), encoding="utf-8", errors="replace") as f:
        return parse(f.read())


def busy_host():
    """Two busy loops on the first two cores that this process may use, and
    this process (so the emulator) kept to those cores."""
    cores = sorted(os.sched_getaffinity(0))[:2]
    os.sched_setaffinity(0, cores)
    return [subprocess.Popen(["sh", "-c", "while :; do :; done"]) for _ in cores]


def main():
    args = sys.argv[1:]
    loops = busy_host() if args and args[0] == "--busy-host" else []
    args = args[1:] if loops else args
    program, probe, realtime_probe, work = args[:4]
    runs = int(args[4]) if len(args) > 4 else 8
    try:
        report(program, probe, realtime_probe, work, runs)
    finally:
        for loop in loops:
            loop.kill()
            loop.wait()


def report(program, probe, realtime_probe, work, runs):
    rows = []
    for direct in (True, False):
        s = suite(program, probe, realtime_probe, work, runs, direct)
        # The queued runs end with a few on the system timer (snd-hrtimer unloaded).
        for timer in ("", "systimer_"):
            if timer and direct:
                continue
            for condition in ("idle", "loaded"):
                for kind in ("program", "reference"):
                    if kind == "reference" and direct:
                        continue
                    events = [without_ticks(v["events"]) for k, v in sorted(s.items())
                              if k.startswith("%s%s_%s_" % (timer, kind, condition))]
                    events = [e for e in events if len(e) == 53]
                    label = "reference sender (whole riff queued first)" if kind == "reference" else (
                        "Plinkotone, direct sends" if direct else "Plinkotone, its own queue")
                    if timer:
                        label += ", system timer"
                    rows.append((label, condition, len(events)) + timing_figures(events))
    print("| player | condition | runs | median | p99 | max (ms off the grid) |")
    print("|---|---|---|---|---|---|")
    for label, condition, n, median, p99, worst in rows:
        print("| %s | %s | %d | %.3f | %.3f | %.3f |" % (label, condition, n, median, p99, worst))


if __name__ == "__main__":
    main()
