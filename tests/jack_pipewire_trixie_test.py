"""JACK MIDI through Debian 13's PipeWire (1.4, pipewire-jack and WirePlumber
0.5), in a Debian 13 root, with and without a sink that drives the graph:

- the riff with PLINKOTONE_OUTPUT=jack:probe into a receiver that keeps
  every message with its frame (tests/jack_probe.cpp): all 53 arrive, each on
  its exact frame from the first, and no late line;
- the riff with PLINKOTONE_OUTPUT=jack: into FluidSynth through pw-jack: the
  synthesizer is found, the riff takes its 8.5 s, no late line.

    jack_pipewire_trixie_test.py PROGRAM JACK_PROBE ROOTS_CACHE
    jack_pipewire_trixie_test.py --make-root ROOTS_CACHE

The program and the probe built here run in the root when its libraries
serve them (ldd finds every one). The root is unpacked once from a tarball
in ROOTS_CACHE, the shared Debian roots' cache (debian13_root); --make-root
makes it, apart from the timing runs. Everything is
mounted inside a mount namespace of this test's own, so that no mount
outlives it, and the binaries live on a tmpfs there. Needs root; exits 77
when Debian's package registry is out of reach for making the root. About a
minute with the root made (the four riffs), a minute more to make it.
"""
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import debian_roots  # noqa: E402
import processes  # noqa: E402
from jack_tools import played_status, riff  # noqa: E402

SKIP = 77
PACKAGES = ("pipewire", "pipewire-jack", "wireplumber", "fluidsynth", "jack-example-tools", "dbus", "procps",
            "libasound2t64", "libfluidsynth3", "libjack-jackd2-0", "libsndfile1", "libsystemd0")
RATE = 48000
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"


class Skip(Exception):
    pass


def debian13_root(cache):
    """A Debian 13 root with PipeWire's JACK, WirePlumber, FluidSynth and the
    program's runtime libraries, unpacked once from the shared roots' cache
    (tests/debian_roots.py, which makes its tarball when missing). The one
    place that knows how the root is made."""
    reachable, why = debian_roots.registry_reachable("trixie")
    tar = None
    try:
        tar = debian_roots.tarball("trixie", cache, packages=PACKAGES, variant="apt")
    except (OSError, subprocess.CalledProcessError) as error:
        if not reachable:
            raise Skip(f"Debian's package registry is out of reach ({why})") from error
        raise
    path = os.path.join(os.path.dirname(tar), "jack-trixie")
    ready = os.path.join(path, ".plinkotone-jack-ready")
    if os.path.exists(ready) and os.path.getmtime(ready) >= os.path.getmtime(tar):
        return path
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)
    subprocess.run(["tar", "-C", path, "--numeric-owner", "-xf", tar], check=True)
    open(ready, "w").close()
    return path


def mount_inside(root):
    """/proc, a /dev of the few nodes PipeWire needs, and a tmpfs /tmp, in
    this process's own mount namespace."""
    def run(*command):
        subprocess.run(command, check=True)
    run("mount", "--make-rprivate", "/")
    run("mount", "-t", "proc", "proc", f"{root}/proc")
    run("mount", "-t", "tmpfs", "-o", "mode=755", "dev", f"{root}/dev")
    for node in ("null", "zero", "random", "urandom"):
        open(f"{root}/dev/{node}", "w").close()
        run("mount", "--bind", f"/dev/{node}", f"{root}/dev/{node}")
    os.makedirs(f"{root}/dev/shm")
    run("mount", "-t", "tmpfs", "-o", "mode=1777", "shm", f"{root}/dev/shm")
    run("mount", "-t", "tmpfs", "-o", "mode=1777", "tmp", f"{root}/tmp")


class Session:
    """dbus-daemon, pipewire and wireplumber in the root, in a runtime folder
    of their own; with `sink`, a null sink that drives the graph."""

    def __init__(self, root, sink):
        self.root, self.processes = root, []
        self.folder = tempfile.mkdtemp(dir=f"{root}/tmp")
        inner = self.folder[len(root):]
        config = os.path.join(self.folder, "config")
        os.makedirs(os.path.join(config, "wireplumber", "wireplumber.conf.d"))
        with open(os.path.join(config, "wireplumber", "wireplumber.conf.d", "60-test.conf"), "w") as f:
            f.write("wireplumber.profiles = { main = {\n" + "".join(
                f"  {m} = disabled\n" for m in ("monitor.alsa", "monitor.alsa-midi", "monitor.bluez",
                                                "monitor.bluez-midi", "monitor.v4l2", "monitor.libcamera")) + "} }\n")
        os.makedirs(os.path.join(config, "pipewire", "pipewire.conf.d"))
        with open(os.path.join(config, "pipewire", "pipewire.conf.d", "60-test.conf"), "w") as f:
            f.write(f"context.properties = {{ default.clock.rate = {RATE} }}\n")
            if sink:
                f.write("context.objects = [ { factory = adapter args = { factory.name = support.null-audio-sink "
                        "node.name = null media.class = Audio/Sink audio.position = [ FL FR ] "
                        f"audio.rate = {RATE} node.driver = true priority.driver = 1000 }} }} ]\n")
        os.chmod(self.folder, 0o700)
        self.env = {"PATH": "/usr/bin:/bin", "HOME": inner, "XDG_RUNTIME_DIR": inner,
                    "XDG_CONFIG_HOME": inner + "/config", "LANG": "C.UTF-8"}
        try:
            bus = self.start(["dbus-daemon", "--session", "--nofork", "--print-address=1",
                              f"--address=unix:path={inner}/bus"], stdout=subprocess.PIPE)
            self.env["DBUS_SESSION_BUS_ADDRESS"] = bus.stdout.readline().strip()
            for program in ("pipewire", "wireplumber"):
                self.start([program], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
                time.sleep(0.2)
            self.wait_for(lambda ports: True, "PipeWire's JACK")
        except BaseException:
            self.stop()
            raise

    def start(self, command, extra=None, **kwargs):
        process = subprocess.Popen([CHROOT, self.root, *command], env=dict(self.env, **(extra or {})), text=True,
                                   **kwargs)
        self.processes.append(process)
        return process

    def jack(self, command, extra=None, **kwargs):
        return self.start(["pw-jack", *command], extra, **kwargs)

    def ports(self):
        """The JACK ports, or None while no server answers."""
        listed = subprocess.run([CHROOT, self.root, "pw-jack", "jack_lsp"], env=self.env, capture_output=True,
                                text=True, check=False, timeout=20)
        return listed.stdout.split() if listed.returncode == 0 else None

    def wait_for(self, ready, what, seconds=20):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ports = self.ports()
            if ports is not None and ready(ports):
                return
            time.sleep(0.1)
        raise AssertionError(f"{what} did not come up: {self.ports()}")

    def stop(self):
        for process in reversed(self.processes):
            processes.stop(process)
        self.processes = []


def play(session, output):
    """The riff from the program, its standard error and its time."""
    begin = time.monotonic()
    program = session.jack(["/tmp/bin/plinkotone"], {"PLINKOTONE_OUTPUT": output}, stdout=subprocess.PIPE,
                           stderr=subprocess.PIPE)
    out, err = program.communicate(timeout=60)
    return program.returncode, out + err, time.monotonic() - begin


def check_session(root, sink):
    """The failures seen on one session, as lines."""
    failures = []
    what = "a null sink" if sink else "no sink"
    session = Session(root, sink)
    try:
        probe = session.jack(["/tmp/bin/jack_probe", "60", "--messages"], stdout=subprocess.PIPE)
        if probe.stdout.readline().strip() != "ready":
            return [f"{what}: the probe did not start"]
        status, said, seconds = play(session, "jack:probe")
        probe.send_signal(signal.SIGINT)
        lines = probe.communicate(timeout=10)[0].splitlines()[1:]
        received = []
        for line in lines:
            frame, status_byte, data1, data2 = map(int, line.split())
            # PipeWire passes a release on as a Note Off.
            message = (0x90, data1, 0) if status_byte == 0x80 else (
                (status_byte, data1) if status_byte & 0xF0 == 0xC0 else (status_byte, data1, data2))
            received.append((message, frame))
        expected = riff()
        wanted = [(s, d1) if d2 is None else (s, d1, d2) for s, d1, d2, _ in expected]
        errors = ([(frame - received[0][1]) - unit * RATE // 100 for (_, frame), (*_, unit) in
                   zip(received, expected)] if received else [])
        worst = max(map(abs, errors)) if errors else None
        print(f"{what}, into the probe: exit {status}, {seconds:.2f} s, {len(received)} of {len(expected)} "
              f"messages, the worst {worst} frame(s) off its exact time")
        if status != played_status(said) or "late" in said:
            failures.append(f"{what}, into the probe: exit {status}: {said.strip()}")
        if [m for m, _ in received] != wanted:
            failures.append(f"{what}, into the probe: received {[m for m, _ in received]}")
        elif worst > 1:
            failures.append(f"{what}, into the probe: frames off by {errors}")

        session.jack(["fluidsynth", "-a", "jack", "-m", "jack", "-s", "-i", "-r", str(RATE), "-g", "0.5",
                      "-o", "synth.cpu-cores=1", SOUNDFONT], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        session.wait_for(lambda ports: any(p.startswith("fluidsynth") and "midi" in p for p in ports),
                         "FluidSynth's MIDI input")
        status, said, seconds = play(session, "jack:")
        print(f"{what}, into FluidSynth: exit {status}, {seconds:.2f} s: {said.strip()!r}")
        if status != played_status(said) or "late" in said or "fluidsynth" not in said:
            failures.append(f"{what}, into FluidSynth: exit {status}: {said.strip()}")
        if not 8.4 <= seconds <= 10.5:
            failures.append(f"{what}, into FluidSynth: the riff took {seconds:.2f} s, not its 8.5 s")
    finally:
        session.stop()
    return failures


def inside(program, probe, root):
    mount_inside(root)
    os.makedirs(f"{root}/tmp/bin")
    for built, name in ((program, "plinkotone"), (probe, "jack_probe")):
        shutil.copy2(built, f"{root}/tmp/bin/{name}")
        libraries = subprocess.run([CHROOT, root, "ldd", f"/tmp/bin/{name}"], capture_output=True, text=True,
                                   check=False).stdout
        if "not found" in libraries:
            print(f"{name} built here needs libraries Debian 13 lacks:\n{libraries}")
            return 1
    version = subprocess.run([CHROOT, root, "pipewire", "--version"], capture_output=True, text=True,
                             check=False).stdout.split()
    print("in the root:", " ".join(version[-3:]))
    failures = []
    for sink in (False, True):
        failures += check_session(root, sink)
    for line in failures:
        print("FAILED:", line)
    return 1 if failures else 0


def main():
    making = sys.argv[1:2] == ["--make-root"]
    if len(sys.argv) != (3 if making else 4):
        print("usage: jack_pipewire_trixie_test.py PROGRAM JACK_PROBE ROOTS_CACHE\n"
              "       jack_pipewire_trixie_test.py --make-root ROOTS_CACHE")
        return 2
    if os.environ.get(debian_roots.INSIDE) == "1":
        program, probe = map(os.path.abspath, sys.argv[1:3])
        return inside(program, probe, sys.argv[3])
    if os.geteuid() != 0:
        print("skipped: this test needs root (mmdebstrap, chroot, mounts)")
        return SKIP
    for tool in ("mmdebstrap", "unshare", "chroot"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing")
            return SKIP
    try:
        root = debian13_root(sys.argv[-1])
    except Skip as reason:
        print("skipped:", reason)
        return SKIP
    if making:
        print("root ready:", root)
        return 0
    program, probe = map(os.path.abspath, sys.argv[1:3])
    # Every mount and process in namespaces of its own: gone with them, however the test ends.
    debian_roots.in_private_mounts([program, probe, root])
    return 1  # not reached: the process is now the one in the namespaces


if __name__ == "__main__":
    sys.exit(main())
