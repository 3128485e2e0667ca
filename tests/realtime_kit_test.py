"""Real-time priority without root, through a real RealtimeKit daemon.

    realtime_kit_test.py REALTIME_PROBE

As root: starts the system D-Bus if none runs, and rtkit-daemon; adds a
polkit rule that lets the group audio acquire real-time scheduling, and two
test users, one in that group and one not; runs the probe as each; then
stops what it started and removes what it added. polkitd is started by the
bus on demand and stopped here too.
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


def probe(user=None, env=None):
    command = [PROBE_COPY]
    if user:
        entry = pwd.getpwnam(user)
        command = ["setpriv", "--reuid", str(entry.pw_uid), "--regid", str(entry.pw_gid), "--init-groups"] + command
    result = subprocess.run(command, capture_output=True, text=True, timeout=30, env=env, check=False)
    report = dict(line.split(" ", 1) for line in result.stdout.splitlines())
    return result, report


class RealtimeKit(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.cleanups = []
        try:
            cls.set_up()
        except BaseException:
            cls.tearDownClass()
            raise

    @classmethod
    def set_up(cls):
        # The probe is copied where the test users can run it.
        cls.dir = tempfile.mkdtemp()
        os.chmod(cls.dir, 0o755)
        global PROBE_COPY
        PROBE_COPY = os.path.join(cls.dir, "realtime_probe")
        shutil.copy(PROBE, PROBE_COPY)
        cls.cleanups.append(lambda: shutil.rmtree(cls.dir, ignore_errors=True))

        for user, groups in ((GRANTED, ["-G", "audio"]), (REFUSED, [])):
            subprocess.run(["useradd", "-M", "-N", "-s", "/usr/sbin/nologin", *groups, user], check=True)
            cls.cleanups.append(lambda user=user: subprocess.run(["userdel", user], check=False))

        os.makedirs(os.path.dirname(RULE), exist_ok=True)
        with open(RULE, "w", encoding="utf-8") as rule:
            rule.write('polkit.addRule(function(action, subject) {\n'
                       '  if (action.id == "org.freedesktop.RealtimeKit1.acquire-real-time" &&\n'
                       '      subject.isInGroup("audio")) return polkit.Result.YES;\n'
                       '});\n')
        cls.cleanups.append(lambda: os.remove(RULE))

        cls.polkit_before = set(running("polkitd"))
        if not os.path.exists(BUS_SOCKET):
            os.makedirs("/run/dbus", exist_ok=True)
            started = subprocess.run(["dbus-daemon", "--system", "--fork", "--print-pid"], capture_output=True,
                                     text=True, check=True)
            bus = int(started.stdout.split()[0])

            def stop_bus():
                stop(bus)
                for leftover in ("/run/dbus/pid", BUS_SOCKET):
                    if os.path.exists(leftover):
                        os.remove(leftover)
            cls.cleanups.append(stop_bus)
        cls.cleanups.append(lambda: [stop(pid) for pid in set(running("polkitd")) - cls.polkit_before])

        if not running("rtkit-daemon"):
            # Without its canary a daemon that a loaded machine starves does
            # not refuse every request for minutes. Its stderr must be a pipe:
            # it sets its own file size limit to 0.
            daemon = subprocess.Popen(["/usr/libexec/rtkit-daemon", "--no-canary"], stdout=subprocess.DEVNULL,
                                      stderr=subprocess.PIPE)
            cls.cleanups.append(lambda: (stop(daemon.pid), daemon.wait()))
            for _ in range(250):
                owned = subprocess.run(["dbus-send", "--system", "--print-reply", "--dest=org.freedesktop.DBus",
                                        "/org/freedesktop/DBus", "org.freedesktop.DBus.NameHasOwner",
                                        "string:org.freedesktop.RealtimeKit1"], capture_output=True, text=True,
                                       check=False).stdout
                if "boolean true" in owned:
                    break
                time.sleep(0.02)

    @classmethod
    def tearDownClass(cls):
        # Every step runs, whatever an earlier one met: the machine is left as found.
        failures = []
        for cleanup in reversed(cls.cleanups):
            try:
                cleanup()
            except Exception as error:  # noqa: BLE001
                failures.append(repr(error))
        assert not failures, failures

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
    unittest.main(verbosity=2)
