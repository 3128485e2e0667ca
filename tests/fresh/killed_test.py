"""The fresh-system test killed mid-run (SIGKILL, as a timeout or a user's
kill -9 does): nothing it mounted stays in the mount table, nothing it
started in its systems runs on, and what it left on the disk is removed by
what the next run does first.

    killed_test.py FRESH_TEST SOURCE_DIR WORK_DIR PROGRAM ROOTS_DIR

WORK_DIR is a folder of this test's own, so that it can run beside the fresh
test itself; the minimal systems come from ROOTS_DIR as theirs do. About
30 s with the systems made (it kills the run while ./play runs in them).
"""
import os
import signal
import subprocess
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import debian_roots  # noqa: E402

FRESH, SOURCE, WORK, PROGRAM, ROOTS = map(os.path.abspath, sys.argv[1:6])
del sys.argv[1:6]
NAMES = ["bookworm", "trixie", "bookworm-package", "trixie-package"]


def ours(path):
    return path == WORK or path.startswith(WORK + "/")


def processes_rooted_here():
    found = {}
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            root = os.readlink(f"/proc/{pid}/root")
        except OSError:
            continue
        if ours(root):
            found[int(pid)] = root
    return found


def mounted_here():
    with open("/proc/self/mounts", encoding="utf-8") as mounts:
        return [line.split()[1] for line in mounts if ours(line.split()[1])]


class KilledMidRun(unittest.TestCase):
    def test_sigkill_leaves_no_mount_no_process_and_the_next_run_removes_the_rest(self):
        debian_roots.remove_leftovers(WORK, NAMES)
        os.makedirs(WORK, exist_ok=True)
        run = subprocess.Popen([sys.executable, FRESH, SOURCE, WORK, PROGRAM, ROOTS], stdout=subprocess.PIPE,
                               stderr=subprocess.STDOUT, text=True)
        self.addCleanup(lambda: run.poll() is None and run.kill())
        # Mid-run: commands run in both systems, whose /proc is mounted (seen from inside).
        deadline = time.monotonic() + 600
        while time.monotonic() < deadline and run.poll() is None:
            inside = processes_rooted_here()
            systems = {root for root in inside.values()}
            mounted = set()
            for pid, root in inside.items():
                try:
                    with open(f"/proc/{pid}/mountinfo", encoding="utf-8") as info:
                        if any(line.split()[4] == "/proc" for line in info):
                            mounted.add(root)
                except OSError:
                    pass
            if len(systems) >= 2 and len(mounted) >= 2:
                break
            time.sleep(0.2)
        else:
            self.fail(f"the fresh test never ran in both systems:\n{run.stdout.read()[-3000:]}")
        time.sleep(2)
        self.assertEqual(mounted_here(), [], "the fresh test's mounts were in this machine's mount table")
        os.kill(run.pid, signal.SIGKILL)
        run.wait()
        run.stdout.close()
        # The kernel ends its PID namespace's processes at once and frees the mounts with them.
        deadline = time.monotonic() + 10
        while processes_rooted_here() and time.monotonic() < deadline:
            time.sleep(0.1)
        self.assertEqual(processes_rooted_here(), {}, "processes of the killed test still run in its systems")
        self.assertEqual(mounted_here(), [])
        left = [name for name in NAMES if os.path.exists(os.path.join(WORK, name))]
        self.assertTrue(left, "the killed run left no system behind: nothing to remove")
        print(f"left by the killed run: {' '.join(left)}; no mount, no process")
        debian_roots.remove_leftovers(WORK, NAMES)  # what each run of the fresh test does first
        self.assertEqual([name for name in NAMES if os.path.lexists(os.path.join(WORK, name))], [])


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("this test needs root, as the fresh test does")
        sys.exit(1)
    for codename in ("bookworm", "trixie"):
        reachable, why = debian_roots.registry_reachable(codename)
        if not reachable:
            print(f"skipped: Debian's package registry cannot be reached: {why}")
            sys.exit(77)
    sys.exit(0 if unittest.main(exit=False, verbosity=2).result.wasSuccessful() else 1)
