"""A newcomer's machine: the project on fresh minimal Debian 12 and Debian 13
systems (mmdebstrap --variant=minbase, from this machine's Debian mirror with
the release's name), copied in from `git archive HEAD`, with nothing else.

    fresh_system_test.py SOURCE_DIR WORK_DIR PROGRAM

In each release's system, with sudo installed as a desktop user has it:
- ./play as an ordinary user with sudo rights (home 0700), which installs the
  build packages through sudo and builds, then ./play as root in a copy of
  its own: no sound there, so both exit 0 with the riff rendered to
  build/riff.wav and drawn to build/riff.svg, as their output says; the WAV
  is what that system's program renders again (and what PROGRAM, this
  machine's, renders where the FluidSynth version is the same), the SVG what
  PROGRAM draws;
- every name in scripts/setup.sh's test packages is known to that release's
  apt, and the fuzz preset builds and runs with the fuzzer runtime from them;
- the Debian package built there by CPack installs with apt into a second
  fresh system of the same release and renders the same riff;
- on Debian 13, the check preset builds with warnings as errors and the tests
  that need no sound server, VM, Wine or second system pass, and so do they
  in the asan preset, under the sanitizers.

Needs root (mmdebstrap, chroot, mounts) and Debian's package registry; skips
only when the registry cannot be reached. Each release's minimal system is
kept as a tarball in WORK_DIR for a week; every run unpacks fresh copies and
removes them, with their mounts and processes, whatever happens.
"""
import glob
import os
import re
import shutil
import socket
import subprocess
import sys
import time
import unittest
import urllib.request

PROGRAM = os.path.abspath(sys.argv.pop(3))
WORK = os.path.abspath(sys.argv.pop(2))
SOURCE = os.path.abspath(sys.argv.pop(1))
PROJECT_TAR = os.path.join(WORK, "project.tar")
MINBASE_DAYS = 7
USER = "player"
JOBS = str(min(6, len(os.sched_getaffinity(0))))
ROOT_PATH = "/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin"
USER_PATH = "/usr/local/bin:/usr/bin:/bin"
APT = "env DEBIAN_FRONTEND=noninteractive apt-get -y -qq --no-install-recommends"
# The suite's tests that need no sound server, VM, Wine, second system or
# system service: the unit tests, the file outputs, the pictures and
# listings, the render, the machine without sound.
CHECK_EXCLUDED = "realtime_kit|jack|synth_live|synth_on_jack|progress_line_in_a_terminal"
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
CHROOT = shutil.which("chroot") or "/usr/sbin/chroot"


def os_release():
    with open("/etc/os-release", encoding="utf-8") as f:
        return dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', f.read(), re.M))


HOST_CODENAME = os_release().get("VERSION_CODENAME", "bookworm")


def host_archive():
    """This machine's Debian archive entries, (URI, suite, components), from its apt sources."""
    entries = []
    paths = ["/etc/apt/sources.list", *sorted(glob.glob("/etc/apt/sources.list.d/*.list"))]
    for path in filter(os.path.exists, paths):
        with open(path, encoding="utf-8") as f:
            for line in f:
                match = re.match(r"^deb\s+(?:\[[^\]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)$", line.strip())
                if match:
                    entries.append((match.group(1), match.group(2), match.group(3).split()))
    for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
        with open(path, encoding="utf-8") as f:
            for block in re.split(r"\n\s*\n", f.read()):
                fields = dict(re.findall(r"^(\w[\w-]*):[ \t]*(.*)$", block, re.M))
                if "deb" not in fields.get("Types", "").split() or fields.get("Enabled", "yes") == "no":
                    continue
                for uri in fields.get("URIs", "").split():
                    for suite in fields.get("Suites", "").split():
                        entries.append((uri, suite, fields.get("Components", "main").split()))
    ours = [(uri, suite, components) for uri, suite, components in entries
            if suite == HOST_CODENAME or suite.startswith(HOST_CODENAME + "-")]
    return ours or [("http://deb.debian.org/debian", HOST_CODENAME, ["main"])]


def sources_for(codename):
    """The apt lines for CODENAME: this machine's mirror, the suite's name changed."""
    return [f"deb {uri} {codename}{suite[len(HOST_CODENAME):]} {' '.join(components)}"
            for uri, suite, components in host_archive()]


def registry_reachable(codename):
    uri, suite, _ = host_archive()[0]
    url = f"{uri}/dists/{codename}{suite[len(HOST_CODENAME):]}/InRelease"
    try:
        with urllib.request.urlopen(urllib.request.Request(url, method="HEAD"), timeout=30) as response:
            return response.status == 200, f"{url}: HTTP {response.status}"
    except OSError as error:
        return False, f"{url}: {error}"


def minbase_tarball(codename):
    """The cached minimal system of CODENAME, made again when missing or older than a week."""
    tarball = os.path.join(WORK, f"minbase-{codename}.tar")
    if os.path.exists(tarball) and time.time() - os.path.getmtime(tarball) < MINBASE_DAYS * 86400:
        return tarball, "cached"
    partial = tarball + ".partial.tar"
    subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", codename, partial, *sources_for(codename)],
                   check=True, timeout=1200)
    os.replace(partial, tarball)
    return tarball, "made"


class System:
    """A minimal system unpacked at PATH, its mounts, and the processes in it."""

    def __init__(self, path):
        self.path = path

    def processes(self):
        found = []
        for pid in filter(str.isdigit, os.listdir("/proc")):
            try:
                if os.readlink(f"/proc/{pid}/root") == self.path:
                    found.append(int(pid))
            except OSError:
                pass
        return found

    def mounts(self):
        with open("/proc/mounts", encoding="utf-8") as mounts:
            points = [line.split()[1] for line in mounts]
        return sorted({p for p in points if p == self.path or p.startswith(self.path + "/")}, key=len, reverse=True)

    def remove(self):
        """Ends what runs there, unmounts, and deletes; never through a mount point still there."""
        for attempt in range(20):
            processes = self.processes()
            if not processes:
                break
            for pid in processes:
                try:
                    os.kill(pid, 9)
                except ProcessLookupError:
                    pass
            time.sleep(0.1)
        for attempt in range(20):
            mounted = self.mounts()
            if not mounted:
                break
            for point in mounted:
                subprocess.run(["umount", point] if attempt < 10 else ["umount", "-l", point], capture_output=True,
                               check=False)
            time.sleep(0.2)
        if self.mounts():
            raise RuntimeError(f"{self.path} still has a mount point: left in place")
        shutil.rmtree(self.path, ignore_errors=True)

    def unpack(self, tarball):
        os.makedirs(self.path)
        subprocess.run(["tar", "-xf", tarball, "--numeric-owner", "-C", self.path], check=True)
        shutil.copy("/etc/resolv.conf", os.path.join(self.path, "etc", "resolv.conf"))

    def mount(self, *what):
        """Gives the system a /proc, a read-only /sys, a /dev/shm of its own (its /dev is the tarball's
        few nodes: no sound device, ever)."""
        table = {"proc": ["-t", "proc", "proc"], "sys": ["-t", "sysfs", "-o", "ro", "sysfs"],
                 "dev/shm": ["-t", "tmpfs", "-o", "mode=1777,size=512m", "tmpfs"]}
        for point in what:
            subprocess.run(["mount", *table[point], os.path.join(self.path, point)], check=True)

    def run(self, command, user=None, timeout=1800, check=False):
        """COMMAND (a shell line) in the system, in the home of root or USER: (result, seconds)."""
        as_user = []
        if user:
            with open(os.path.join(self.path, "etc", "passwd"), encoding="utf-8") as passwd:
                uid, gid = re.search(r"^%s:[^:]*:(\d+):(\d+):" % user, passwd.read(), re.M).groups()
            as_user = [f"--userspec={uid}:{gid}"]
        home = f"/home/{user}" if user else "/root"
        # OMP_NUM_THREADS: what nproc answers there, so that ./play and the builds take JOBS cores.
        env = {"PATH": USER_PATH if user else ROOT_PATH, "LANG": "C.UTF-8", "HOME": home, "USER": user or "root",
               "LOGNAME": user or "root", "OMP_NUM_THREADS": JOBS}
        started = time.monotonic()
        result = subprocess.run([CHROOT, *as_user, self.path, "/bin/sh", "-c", f"cd {home} && {command}"],
                                env=env, capture_output=True, text=True, timeout=timeout, check=False)
        seconds = time.monotonic() - started
        if check and result.returncode != 0:
            raise AssertionError(f"{command!r} in {self.path}: status {result.returncode}\n"
                                 f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
        return result, seconds

    def read(self, path):
        with open(self.path + path, "rb") as f:
            return f.read()


def output_of(result):
    return f"status {result.returncode}\n--- stdout\n{result.stdout[-4000:]}\n--- stderr\n{result.stderr[-4000:]}"


class FreshSystem:
    """One release's fresh system, all steps run once in setUpClass; the tests judge what they left."""
    CODENAME = None
    RELEASE = None

    @classmethod
    def step(cls, name, command, user=None, timeout=1800):
        result, seconds = cls.system.run(command, user=user, timeout=timeout)
        cls.results[name] = result
        cls.seconds[name] = seconds
        print(f"Debian {cls.RELEASE}: {name}: status {result.returncode} in {seconds:.0f} s", flush=True)
        return result

    @classmethod
    def setUpClass(cls):
        cls.results, cls.seconds = {}, {}
        started = time.monotonic()
        cls.system = System(os.path.join(WORK, cls.CODENAME))
        cls.installed = System(os.path.join(WORK, cls.CODENAME + "-package"))
        cls.addClassCleanup(cls.installed.remove)
        cls.addClassCleanup(cls.system.remove)
        cls.installed.remove()  # what an interrupted run left
        cls.system.remove()
        tarball, how = minbase_tarball(cls.CODENAME)
        cls.system.unpack(tarball)
        cls.system.mount("proc", "sys", "dev/shm")
        print(f"Debian {cls.RELEASE}: minimal system {how} and unpacked in {time.monotonic() - started:.0f} s",
              flush=True)
        # A desktop's /etc/hosts names the machine (sudo looks it up).
        with open(os.path.join(cls.system.path, "etc", "hosts"), "a", encoding="utf-8") as hosts:
            hosts.write(f"127.0.1.1\t{socket.gethostname()}\n")
        shutil.copy(PROJECT_TAR, os.path.join(cls.system.path, "tmp", "project.tar"))
        os.chmod(os.path.join(cls.system.path, "tmp", "project.tar"), 0o644)
        run = cls.system.run
        run(f"apt-get update -qq && {APT} install sudo", check=True, timeout=900)
        # A desktop user: in the sudo group, asked for no password here (no one types it); a home of its own
        # that others cannot read, as Debian 13 makes it.
        run(f"useradd --create-home --groups sudo --shell /bin/bash {USER} && chmod 0700 /home/{USER}"
            f" && echo '{USER} ALL=(ALL:ALL) NOPASSWD: ALL' > /etc/sudoers.d/{USER} && chmod 0440 /etc/sudoers.d/{USER}"
            " && mkdir plinkotone && tar -xf /tmp/project.tar -C plinkotone", check=True)
        run("mkdir plinkotone && tar -xf /tmp/project.tar -C plinkotone", user=USER, check=True)

        # The README's first command: first the user's (it installs through sudo), then root's.
        cls.step("./play as the sudo user", "cd plinkotone && ./play", user=USER)
        cls.step("./play as root", "cd plinkotone && ./play")
        cls.step("the riff rendered again", "PLINKOTONE_OUTPUT=/tmp/again.wav plinkotone/build/app/plinkotone")
        cls.fluidsynth = run("dpkg-query -W -f '${Version}' libfluidsynth3")[0].stdout

        # scripts/setup.sh's test packages for this release: all known to apt, and the fuzzer's from them.
        cls.test_packages = run("cd plinkotone && bash -c '. scripts/setup.sh && echo ${test_packages[@]}'",
                                check=True)[0].stdout.split()
        cls.step("the test packages simulated", f"{APT} install --simulate {' '.join(cls.test_packages)}")
        fuzz_packages = [p for p in cls.test_packages if p == "clang" or p.startswith("libclang-rt-")]
        package_tools = [p for p in cls.test_packages if p in ("dpkg-dev", "file")]
        cls.step("fuzzer's and packaging's packages installed",
                 f"{APT} install {' '.join(fuzz_packages + package_tools)}")
        cls.step("the fuzz preset built", "cd plinkotone && bash -c '. scripts/setup.sh && configure_and_build fuzz'")
        cls.step("the fuzzer run", "cd plinkotone && build-fuzz/tests/fuzz_note_string -runs=20000 -max_len=4096"
                                   " tests/fuzz_seeds")
        cls.extra_steps()

        # The package from root's ./play build, into a second fresh system of the same release.
        cls.step("the package built", "cd plinkotone/build && cpack -G DEB -B /root/packages")
        debs = glob.glob(os.path.join(cls.system.path, "root", "packages", "*.deb"))
        cls.deb_fields = ""
        if len(debs) == 1:
            cls.deb_fields = subprocess.run(["dpkg-deb", "-f", debs[0]], capture_output=True, text=True).stdout
            cls.installed.unpack(tarball)
            cls.installed.mount("proc")
            shutil.copy(debs[0], os.path.join(cls.installed.path, "root"))
            result, seconds = cls.installed.run(f"apt-get update -qq && env DEBIAN_FRONTEND=noninteractive "
                                                f"apt-get install -y -qq ./{os.path.basename(debs[0])}"
                                                " && PLINKOTONE_OUTPUT=/tmp/riff.wav plinkotone")
            cls.results["the package installed and run"], cls.seconds["the package installed"] = result, seconds
            print(f"Debian {cls.RELEASE}: the package installed with apt and run: status {result.returncode}"
                  f" in {seconds:.0f} s", flush=True)
        print(f"Debian {cls.RELEASE}: all steps in {time.monotonic() - started:.0f} s", flush=True)

    @classmethod
    def extra_steps(cls):
        pass

    def assertStep(self, name):
        result = self.results.get(name)
        self.assertIsNotNone(result, f"{name}: not reached")
        self.assertEqual(result.returncode, 0, f"{name}: {output_of(result)}")
        return result

    def check_play(self, name, home):
        result = self.assertStep(name)
        build = f"{home}/plinkotone/build"
        said = result.stdout + result.stderr
        for what, file in (("sound", "riff.wav"), ("a piano roll", "riff.svg")):
            self.assertIn(f"./play: no sound here; the riff as {what}: {build}/{file}\n", result.stdout)
            self.assertTrue(os.path.isfile(self.system.path + f"{build}/{file}"), file)
        # It says that it builds, gives the no-sound answer once, and no hint to do what it does itself.
        self.assertEqual(result.stderr.count(f"./play: building the program in {build}\n"), 1, said)
        self.assertEqual(said.count("No output could play the tune"), 1, said)
        self.assertIn("plinkotone:     sound card: none (no playback device in /dev/snd)\n", result.stderr)
        self.assertNotIn("PLINKOTONE_OUTPUT=riff.wav", said)
        self.assertIn("Exiting, Code 68\n", result.stdout)
        return result

    def test_play_as_the_sudo_user_installs_through_sudo_builds_and_renders(self):
        result = self.check_play("./play as the sudo user", f"/home/{USER}")
        # What it installs (one line), that it builds, then the program.
        self.assertRegex(result.stderr, r"^Installing: .*\bcmake\b.*\blibfluidsynth-dev\b.*\n"
                                        r"\./play: building the program in .*\nplinkotone: Looked for:\n")

    def test_play_as_root_renders(self):
        result = self.check_play("./play as root", "/root")
        self.assertNotIn("Installing:", result.stderr)  # the user's run installed them

    def test_the_renders_are_the_programs(self):
        self.assertStep("the riff rendered again")
        user_wav = self.system.read(f"/home/{USER}/plinkotone/build/riff.wav")
        root_wav = self.system.read("/root/plinkotone/build/riff.wav")
        self.assertGreater(len(root_wav), 44 + 44100 * 4 * 8)  # at least 8 s of 16-bit stereo
        self.assertTrue(root_wav == self.system.read("/tmp/again.wav"), "./play's WAV is not the program's render")
        self.assertTrue(user_wav == root_wav, "the user's and root's renders differ")
        host = subprocess.run([PROGRAM], env=dict(os.environ, PLINKOTONE_OUTPUT=os.path.join(WORK, "host.svg")),
                              capture_output=True, text=True)
        self.assertEqual(host.returncode, 0, host.stderr)
        with open(os.path.join(WORK, "host.svg"), "rb") as f:
            self.assertEqual(self.system.read("/root/plinkotone/build/riff.svg"), f.read())
        self.assertEqual(self.system.read(f"/home/{USER}/plinkotone/build/riff.svg"), self.system.read(
            "/root/plinkotone/build/riff.svg"))
        # Bit for bit across machines holds within one FluidSynth version.
        ours = subprocess.run(["dpkg-query", "-W", "-f", "${Version}", "libfluidsynth3"], capture_output=True,
                              text=True).stdout
        if ours == self.fluidsynth:
            wav = os.path.join(WORK, "host.wav")
            host = subprocess.run([PROGRAM], capture_output=True, text=True,
                                  env=dict(os.environ, PLINKOTONE_OUTPUT=wav, PLINKOTONE_SOUNDFONT=SOUNDFONT))
            self.assertEqual(host.returncode, 0, host.stderr)
            with open(wav, "rb") as f:
                self.assertTrue(f.read() == root_wav, f"FluidSynth {ours} renders otherwise here")
        else:
            print(f"Debian {self.RELEASE}: FluidSynth {self.fluidsynth} there, {ours} here:"
                  " the WAV compared there only")

    def test_every_test_package_is_known_there(self):
        self.assertIn("libgtest-dev", self.test_packages)
        self.assertStep("the test packages simulated")

    def test_fuzz_preset_builds_and_runs_with_the_runtime_from_the_test_packages(self):
        self.assertStep("fuzzer's and packaging's packages installed")
        self.assertStep("the fuzz preset built")
        result = self.assertStep("the fuzzer run")
        self.assertRegex(result.stderr, r"Done \d+ runs")

    def test_package_installs_with_apt_and_renders_the_riff(self):
        self.assertStep("the package built")
        self.assertRegex(self.deb_fields, r"(?m)^Depends: .*\blibfluidsynth3 \(>= ")
        self.assertStep("the package installed and run")
        self.assertTrue(self.installed.read("/tmp/riff.wav") == self.system.read("/root/plinkotone/build/riff.wav"),
                        "the installed program renders otherwise")


class DebianTwelve(FreshSystem, unittest.TestCase):
    CODENAME = "bookworm"
    RELEASE = "12"

    def test_package_depends_on_this_releases_libraries(self):
        self.assertRegex(self.deb_fields, r"(?m)^Depends: .*\blibasound2 \(>= ")


class DebianThirteen(FreshSystem, unittest.TestCase):
    CODENAME = "trixie"
    RELEASE = "13"

    @classmethod
    def extra_steps(cls):
        # The check preset (warnings as errors, GCC 14) and the tests that run on a bare system.
        wanted = ("libgtest-dev", "libbenchmark-dev", "python3", "python3-mido", "python3-numpy", "fluidsynth", "sox",
                  "strace")
        packages = [p for p in cls.test_packages if p in wanted]
        cls.step("the check preset's packages installed", f"{APT} install {' '.join(packages)}")
        cls.step("the check preset built", "cd plinkotone && bash -c '. scripts/setup.sh && configure_and_build check'")
        cls.step("its tests run", f"cd plinkotone && ctest --preset check -j{JOBS} -LE slow -E '{CHECK_EXCLUDED}'",
                 timeout=1800)
        # The same tests under AddressSanitizer, UndefinedBehaviorSanitizer and LeakSanitizer, with Debian 13's
        # libraries (the preset leaves out the slow ones).
        cls.step("the asan preset built", "cd plinkotone && bash -c '. scripts/setup.sh && configure_and_build asan'")
        cls.step("its tests run under the sanitizers",
                 f"cd plinkotone && ctest --preset asan -j{JOBS} -E '{CHECK_EXCLUDED}'", timeout=1800)

    def test_package_depends_on_this_releases_libraries(self):
        self.assertRegex(self.deb_fields, r"(?m)^Depends: .*\blibasound2t64 \(>= ")

    def check_tests_passed(self, name):
        result = self.assertStep(name)
        passed = re.search(r"100% tests passed, 0 tests failed out of (\d+)", result.stdout)
        self.assertIsNotNone(passed, result.stdout[-3000:])
        self.assertGreater(int(passed.group(1)), 40)
        for test in ("file_outputs_hold", "no_sound_at_all", "piano_roll_and_listings", "synth_render_analysed",
                     "midi_file_read_by_mido", r"CommandLine\.ABrokenSoundFontIsOneLineOfOurs"):
            self.assertRegex(result.stdout, r"Test +#\d+: %s \.+ +Passed" % test)

    def test_check_preset_builds_and_its_tests_pass(self):
        self.assertStep("the check preset's packages installed")
        self.assertStep("the check preset built")
        self.check_tests_passed("its tests run")

    def test_asan_preset_builds_and_its_tests_pass(self):
        self.assertStep("the asan preset built")
        self.check_tests_passed("its tests run under the sanitizers")


def main():
    for codename in ("bookworm", "trixie"):
        reachable, why = registry_reachable(codename)
        if not reachable:
            print(f"skipped: Debian's package registry cannot be reached: {why}")
            return 77
    if os.geteuid() != 0:
        print("this test needs root: mmdebstrap, chroot and mounts in the new systems")
        return 1
    os.makedirs(WORK, exist_ok=True)
    started = time.monotonic()
    subprocess.run(["git", "-C", SOURCE, "archive", "--format=tar", "-o", PROJECT_TAR, "HEAD"], check=True)
    program = unittest.main(verbosity=2, exit=False)
    print(f"fresh systems: {time.monotonic() - started:.0f} s in all")
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
