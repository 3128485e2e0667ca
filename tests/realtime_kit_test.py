"""Real-time priority without root, through a real RealtimeKit daemon.

    realtime_kit_test.py REALTIME_PROBE

As root: starts the system D-Bus if none runs, and rtkit-daemon; adds a
polkit rule that lets the group audio acquire real-time scheduling, and two
test users, one in that group and one not; runs the probe as each; then
stops what it started and removes what it added, whatever the test met.
polkitd is started by the bus on demand and stopped here too. The users run
a copy of the probe in a folder of the test's own under /tmp, which they can
reach wherever the build tree is (a private home, say).
"""
import os
import pwd
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import processes  # noqa: E402

PROBE = sys.argv.pop(1)
BUS_SOCKET = "/run/dbus/system_bus_socket"
RULE = "/etc/polkit-1/rules.d/49-plinkotone-test.rules"
GRANTED, REFUSED = "plinkotone-rt1", "plinkotone-rt0"


def running(name):
    found = subprocess.run(["pgrep", "-x", name], capture_output=True, text=True, check=False).stdout.split()
    return [int(pid) for pid in found]


def gone(pid):
    """Ended (a zombie that its new parent has not reaped yet counts too)."""
    try:
        with open(f"/proc/{pid}/stat", encoding="utf-8") as stat:
            return stat.read().rsplit(")", 1)[1].split()[0] == "Z"
    except FileNotFoundError:
        return True


def stop(pid):
    try:
        os.kill(pid, signal.SIGTERM)
    except ProcessLookupError:
        return
    for _ in range(100):
        if gone(pid):
            return
        time.sleep(0.02)
    try:
        os.kill(pid, signal.SIGKILL)
    except ProcessLookupError:
        pass


def as_user(user, command):
    entry = pwd.getpwnam(user)
    return ["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--init-groups"] + command


def probe(user=None, env=None):
    command = [RealtimeKit.probe_copy]
    if user:
        command = as_user(user, command)
    result = subprocess.run(command, capture_output=True, text=True, timeout=30, env=env, cwd=RealtimeKit.dir,
                            check=False)
    report = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    return result, report


def remove(path):
    if os.path.exists(path):
        os.remove(path)


class RealtimeKit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each step's undoing is registered before the step: whatever fails,
        # every cleanup runs (unittest runs them all, also after a failed
        # set-up) and the machine is left as found.
        # The probe is copied where the test users can run it: the build tree
        # may be out of their reach. The probe needs nothing else of the
        # build (it links only system libraries).
        cls.dir = tempfile.mkdtemp(prefix="plinkotone-rtkit-", dir="/tmp")
        cls.addClassCleanup(shutil.rmtree, cls.dir, ignore_errors=True)
        os.chmod(cls.dir, 0o755)
        cls.probe_copy = os.path.join(cls.dir, "realtime_probe")
        shutil.copy(PROBE, cls.probe_copy)
        os.chmod(cls.probe_copy, 0o755)

        for user, groups in ((GRANTED, ["-G", "audio"]), (REFUSED, [])):
            cls.addClassCleanup(subprocess.run, ["userdel", user], capture_output=True, check=False)
            subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", *groups, user], check=True)
        reached = subprocess.run(as_user(REFUSED, ["test", "-x", cls.probe_copy]), check=False)
        if reached.returncode != 0:
            raise unittest.SkipTest(f"a test user cannot run {cls.probe_copy} (is /tmp out of reach?)")

        os.makedirs(os.path.dirname(RULE), exist_ok=True)
        cls.addClassCleanup(remove, RULE)
        with open(RULE, "w", encoding="utf-8") as rule:
            rule.write('polkit.addRule(function(action, subject) {\n'
                       '  if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time" &&\n'
                       '      subject.isInGroup("audio")) return polkit.Result.YES;\n'
                       '});\n')

        cls.polkit_before = set(running("polkitd"))
        if not os.path.exists(BUS_SOCKET):
            os.makedirs("/run/dbus", exist_ok=True)

            def stop_bus(bus):
                processes.stop(bus)
                for leftover in ("/run/dbus/pid", BUS_SOCKET):
                    remove(leftover)
            # In the foreground: a child of the test, stopped by its pid.
            bus = subprocess.Popen(["dbus-daemon", "--system", "--nofork", "--print-address=1"],
                                   stdout=subprocess.PIPE, text=True)
            cls.addClassCleanup(stop_bus, bus)
            if not bus.stdout.readline().strip():
                raise RuntimeError(f"the system bus did not start (status {bus.wait()})")
        # The bus starts polkitd when first asked.
        cls.addClassCleanup(lambda: [stop(pid) for pid in set(running("polkitd")) - cls.polkit_before])

        if not running("rtkit-daemon"):
            # Without its canary a daemon that a loaded machine starves does
            # not refuse every request for minutes. Its stderr must be a pipe:
            # it sets its own file size limit to 0.
            daemon = subprocess.Popen(["/usr/libexec/rtkit-daemon", "--no-canary"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
            cls.addClassCleanup(processes.stop, daemon)
            for _ in range(250):
                owned = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                        "string:org.freedesktop.RealtimeKit1"], capture_output=True, text=True,
                                       check=False).stdout
                if "boolean true" in owned:
                    break
                time.sleep(0.02)

    def test_granted_to_a_user_that_polkit_allows(self):
        result, report = probe(GRANTED)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(set(report["during"].split(",")), {"RR"}, report)
        self.assertEqual(report["after"], "OTHER")
        self.assertEqual(result.stderr, "")
        print(f"RealtimeKit granted in {report['grant_ms']} ms")

    def test_refused_when_polkit_says_no(self):
        result, report = probe(REFUSED)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(set(report["during"].split(",")), {"OTHER"}, report)
        self.assertEqual(result.stderr, "")
        print(f"RealtimeKit refused in {report['grant_ms']} ms")

    def test_no_bus_costs_nothing_and_says_nothing(self):
        # An rtprio limit of 0 and no bus: plays as before, at once.
        env = dict(os.environ, DBUS_SYSTEM_BUS_ADDRESS="unix:path=/nonexistent/system_bus_socket")
        result, report = probe(GRANTED, env)
        self.assertEqual(result.returncode, 0, result.stderr)
        self.assertEqual(set(report["during"].split(",")), {"OTHER"}, report)
        self.assertEqual(result.stderr, "")
        self.assertLess(float(report["grant_ms"]), 5.0)


if __name__ == "__main__":
    if os.geteuid() != 0:
        print("skipped: the RealtimeKit test adds users and a polkit rule, so it runs as root")
        sys.exit(77)
    for tool in ("/usr/libexec/rtkit-daemon", "dbus-daemon", "dbus-send", "setpriv", "pgrep", "useradd"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing (apt-get install rtkit dbus)")
            sys.exit(77)
    outcome = unittest.main(verbosity=2, exit=False).result
    if not outcome.wasSuccessful():
        sys.exit(1)
    # Skipped as a whole (the set-up said why): ctest shows it skipped.
    sys.exit(77 if outcome.skipped and len(outcome.skipped) >= outcome.testsRun else 0)
