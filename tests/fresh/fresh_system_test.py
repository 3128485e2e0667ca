"""A newcomer's machine: the project on fresh minimal Debian 12 and Debian 13
systems (mmdebstrap --variant=minbase, from this machine's Debian mirror with
the release's name), copied in from `git archive HEAD`, with nothing else.

    fresh_system_test.py SOURCE_DIR WORK_DIR PROGRAM ROOTS_DIR

The two releases run side by side, each in a process of its own. In each
release's system, with sudo installed as a desktop user has it:
- ./play as an ordinary user with sudo rights (home 0700), which installs the
  build packages through sudo and builds; right after it, the README's
  package lines as they stand (the release build, then cpack -G DEB in
  build); then ./play as root in a copy of its own: no sound there, so both
  exit 0 with the riff rendered to build/riff.wav and drawn to
  build/riff.svg, as their output says; the WAV is what that system's program
  renders again (and what PROGRAM, this machine's, renders where the
  FluidSynth version is the same), the SVG what PROGRAM draws;
- every name in scripts/setup.sh's test packages is known to that release's
  apt, and the fuzz preset builds and runs with the fuzzer runtime from them;
- the package that the README's lines made installs with apt into a second
  fresh system of the same release and renders the same riff;
- on Debian 13, the check preset builds with warnings as errors and the tests
  that need no sound server, VM, Wine or second system pass, and so do they
  in the asan preset, under the sanitizers.

Needs root (mmdebstrap, chroot, mounts) and Debian's package registry; skips
only when the registry cannot be reached. The minimal systems come from
tests/debian_roots.py (tarballs in ROOTS_DIR, made once a week, shared with
the package test, with one package cache for every system). Everything runs
in a mount and PID namespace of the test's own, so that no mount and no
process outlives it, however it ends; a run first removes the copies that an
older, killed one left in WORK_DIR.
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

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import debian_roots  # noqa: E402

ARGUMENTS = sys.argv[1:]
RELEASE_ARG = sys.argv.pop(sys.argv.index("--release") + 1) if "--release" in sys.argv else None
if RELEASE_ARG:
    sys.argv.remove("--release")
ROOTS = os.path.abspath(sys.argv.pop(4))
PROGRAM = os.path.abspath(sys.argv.pop(3))
WORK = os.path.abspath(sys.argv.pop(2))
SOURCE = os.path.abspath(sys.argv.pop(1))
PROJECT_TAR = os.path.join(WORK, "project.tar")
CODENAMES = {"bookworm": "12", "trixie": "13"}
USER = "player"
# Both releases side by side: each takes up to 6 cores.
JOBS = str(min(6, len(os.sched_getaffinity(0))))
APT = "env DEBIAN_FRONTEND=noninteractive apt-get -y -qq --no-install-recommends"
# The suite's tests that need no sound server, VM, Wine, second system or
# system service: the unit tests, the file outputs, the pictures and
# listings, the render, the machine without sound.
CHECK_EXCLUDED = "realtime_kit|jack|synth_live|synth_on_jack|progress_line_in_a_terminal"
SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"


class System(debian_roots.Root):
    """A release's fresh system; the builds there take JOBS cores (OMP_NUM_THREADS is what nproc
    answers), as ./play's and the presets' do."""

    def run(self, command, user=None, timeout=1800, check=False):
        return super().run(command, user=user, env={"OMP_NUM_THREADS": JOBS}, timeout=timeout, check=check)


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
        started_tarball = time.monotonic()
        tarball = debian_roots.tarball(cls.CODENAME, ROOTS)
        cls.system.unpack(tarball)
        cls.system.mount("proc", "sys", "dev/shm")
        print(f"Debian {cls.RELEASE}: minimal system ready and unpacked in {time.monotonic() - started:.0f} s"
              f" ({time.monotonic() - started_tarball:.0f} s waited for it)", flush=True)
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

        # The README's first command: first the user's (it installs through sudo), and right after it the
        # README's package lines as they stand; then root's ./play.
        cls.step("./play as the sudo user", "cd plinkotone && ./play", user=USER)
        cls.step("the README's release build", "cd plinkotone && cmake --preset release"
                                               " && cmake --build --preset release -j", user=USER)
        cls.step("the README's package", "cd plinkotone && (cd build && cpack -G DEB)", user=USER)
        cls.step("./play as root", "cd plinkotone && ./play")
        cls.step("the riff rendered again", "PLINKOTONE_OUTPUT=/tmp/again.wav plinkotone/build/app/plinkotone")
        cls.fluidsynth = run("dpkg-query -W -f '${Version}' libfluidsynth3")[0].stdout

        # scripts/setup.sh's test packages for this release: all known to apt, and the fuzzer's from them.
        cls.test_packages = run("cd plinkotone && bash -c '. scripts/setup.sh && echo ${test_packages[@]}'",
                                check=True)[0].stdout.split()
        cls.step("the test packages simulated", f"{APT} install --simulate {' '.join(cls.test_packages)}")
        fuzz_packages = [p for p in cls.test_packages if p == "clang" or p.startswith("libclang-rt-")]
        cls.step("the fuzzer's packages installed", f"{APT} install {' '.join(fuzz_packages)}")
        cls.step("the fuzz preset built", "cd plinkotone && bash -c '. scripts/setup.sh && configure_and_build fuzz'")
        cls.step("the fuzzer run", "cd plinkotone && build-fuzz/tests/fuzz_note_string -runs=20000 -max_len=4096"
                                   " tests/fuzz_seeds")
        cls.extra_steps()

        # The package that the README's lines made, into a second fresh system of the same release.
        debs = glob.glob(os.path.join(cls.system.path, "home", USER, "plinkotone", "build", "*.deb"))
        cls.deb_fields, cls.debs = "", [os.path.basename(d) for d in debs]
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
        self.assertStep("the fuzzer's packages installed")
        self.assertStep("the fuzz preset built")
        result = self.assertStep("the fuzzer run")
        self.assertRegex(result.stderr, r"Done \d+ runs")

    def test_readme_package_lines_after_play_make_the_package(self):
        self.assertStep("the README's release build")
        result = self.assertStep("the README's package")
        version = re.search(r"^Version: (\S+)$", self.deb_fields, re.M)
        self.assertIsNotNone(version, output_of(result))
        self.assertEqual(self.debs, [f"plinkotone_{version.group(1)}_amd64.deb"])

    def test_package_installs_with_apt_and_renders_the_riff(self):
        self.assertStep("the README's package")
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

    def check_tests_passed(self, name, prefix=""):
        """prefix: the build's in its tests' names (the sanitizer build's "sanitizers.")."""
        result = self.assertStep(name)
        passed = re.search(r"100% tests passed, 0 tests failed out of (\d+)", result.stdout)
        self.assertIsNotNone(passed, result.stdout[-3000:])
        self.assertGreater(int(passed.group(1)), 40)
        for test in ("file_outputs_hold", "no_sound_at_all", "piano_roll_and_listings", "synth_render_analysed",
                     "midi_file_read_by_mido", r"CommandLine\.ABrokenSoundFontIsOneLineOfOurs"):
            self.assertRegex(result.stdout, r"Test +#\d+: %s%s \.+ +Passed" % (re.escape(prefix), test))

    def test_check_preset_builds_and_its_tests_pass(self):
        self.assertStep("the check preset's packages installed")
        self.assertStep("the check preset built")
        self.check_tests_passed("its tests run")

    def test_asan_preset_builds_and_its_tests_pass(self):
        self.assertStep("the asan preset built")
        self.check_tests_passed("its tests run under the sanitizers", prefix="sanitizers.")


def main():
    if RELEASE_ARG:  # one release's part, in the namespace of the run that started it
        name = {"bookworm": "DebianTwelve", "trixie": "DebianThirteen"}[RELEASE_ARG]
        program = unittest.main(argv=[sys.argv[0], name], verbosity=2, exit=False)
        return 0 if program.result.wasSuccessful() else 1
    for codename in CODENAMES:
        reachable, why = debian_roots.registry_reachable(codename)
        if not reachable:
            print(f"skipped: Debian's package registry cannot be reached: {why}")
            return 77
    if os.geteuid() != 0:
        print("this test needs root: mmdebstrap, chroot and mounts in the new systems")
        return 1
    if os.environ.get(debian_roots.INSIDE) != "1":
        # What an older run left (from before the private namespaces, its mounts too), then this run
        # again inside a namespace of its own, whose mounts and processes end with it.
        debian_roots.remove_leftovers(WORK, [n + part for n in CODENAMES for part in ("", "-package")])
        debian_roots.in_private_mounts(ARGUMENTS)
    os.makedirs(WORK, exist_ok=True)
    started = time.monotonic()
    subprocess.run(["git", "-C", SOURCE, "archive", "--format=tar", "-o", PROJECT_TAR, "HEAD"], check=True)
    # Both releases side by side, each in a process of its own; their reports one after the other.
    runs = []
    for codename in CODENAMES:
        log = open(os.path.join(WORK, f"{codename}.log"), "w+")
        runs.append((codename, log, subprocess.Popen(
            [sys.executable, os.path.abspath(__file__), SOURCE, WORK, PROGRAM, ROOTS, "--release", codename],
            stdout=log, stderr=subprocess.STDOUT)))
    failed = []
    for codename, log, process in runs:
        if process.wait() != 0:
            failed.append(codename)
    for codename, log, process in runs:
        log.seek(0)
        print(f"=== Debian {CODENAMES[codename]} ({codename})", flush=True)
        sys.stdout.write(log.read())
        log.close()
    print(f"fresh systems: {time.monotonic() - started:.0f} s in all" + (f"; failed: {' '.join(failed)}" if failed
                                                                        else ""))
    return 1 if failed else 0


if __name__ == "__main__":
    sys.exit(main())
