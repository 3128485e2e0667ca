"""The Debian package as a user gets it: built by CPack from the release
preset, checked by lintian, installed with apt on a fresh minimal system of
this machine's own Debian release (mmdebstrap --variant=minbase), whose
libraries its dependencies name, so that apt resolves them; used there by an
ordinary user, and removed again.

    debian_package_test.py SOURCE_DIR WORK_DIR ROOTS_DIR

Needs root (chroot, mounting /proc) and Debian's package registry; skips only
when the registry cannot be reached. The minimal system is the fresh-system
test's (tests/debian_roots.py: a tarball in ROOTS_DIR made once a week, one
package cache); each run installs man-db and the package into a fresh copy,
which is removed afterwards, in a mount and PID namespace of the test's own.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import unittest

sys.path.insert(0, os.path.dirname(os.path.dirname(os.path.abspath(__file__))))
import debian_roots  # noqa: E402

ARGUMENTS = sys.argv[1:4]
ROOTS = os.path.abspath(sys.argv.pop(3))
WORK = os.path.abspath(sys.argv.pop(2))
SOURCE = os.path.abspath(sys.argv.pop(1))
BUILD = os.path.join(WORK, "build")
PACKAGES = os.path.join(WORK, "packages")
ROOT = os.path.join(WORK, "root")
CODENAME = debian_roots.host_codename()
USER = "player"
JOBS = str(min(6, len(os.sched_getaffinity(0))))
CLEAN_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}
SYSTEM = debian_roots.Root(ROOT)


def in_root(command, user=None, check=True, timeout=900):
    """COMMAND (a shell line) in the installed system, as root or as USER."""
    return SYSTEM.run(command, user=user, env=CLEAN_ENV, timeout=timeout, check=check)[0]


class DebianPackage(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.version = None
        subprocess.run(["cmake", "-S", SOURCE, "--preset", "release", "-B", BUILD], check=True,
                       stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "-j", JOBS], check=True, stdout=subprocess.DEVNULL)
        shutil.rmtree(PACKAGES, ignore_errors=True)
        subprocess.run(["cpack", "-G", "DEB", "-B", PACKAGES], cwd=BUILD, check=True, stdout=subprocess.DEVNULL)
        with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
            cls.version = re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", cache.read(), re.M).group(1)
        cls.debs = sorted(glob.glob(os.path.join(PACKAGES, "*.deb")))
        cls.program = os.path.join(BUILD, "app", "plinkotone")

        # The build tree's render, with the SoundFont that the package recommends first.
        cls.render = os.path.join(WORK, "riff-build-tree.wav")
        subprocess.run([cls.program], check=True, capture_output=True,
                       env=dict(os.environ, PLINKOTONE_OUTPUT=cls.render,
                                PLINKOTONE_SOUNDFONT="/usr/share/sounds/sf2/TimGM6mb.sf2"))

        cls.addClassCleanup(SYSTEM.remove)
        SYSTEM.unpack(debian_roots.tarball(CODENAME, ROOTS))
        SYSTEM.mount("proc")
        cls.deb_name = os.path.basename(cls.debs[0])
        shutil.copy(cls.debs[0], os.path.join(ROOT, "root", cls.deb_name))

        # The manual's reader first, as a desktop has it; then the package.
        in_root("apt-get update -qq && apt-get install -y -qq --no-install-recommends man-db")
        installed, seconds = SYSTEM.run(f"apt-get install -y ./{cls.deb_name}", env=CLEAN_ENV, check=True)
        cls.apt_output = installed.stdout
        count = re.search(r"(\d+) newly installed", installed.stdout)
        print(f"apt-get install ./{cls.deb_name}: {count.group(1) if count else '?'} packages newly installed"
              f" in {seconds:.1f} s")
        in_root(f"useradd --create-home {USER}")
        cls.files = in_root("dpkg -L plinkotone").stdout.split("\n")
        cls.status = in_root("dpkg -s plinkotone").stdout

        # What the user does and sees, kept for the tests; then the removal.
        cls.played = in_root("PLINKOTONE_OUTPUT=riff.wav plinkotone", user=USER, check=False)
        cls.installed_render = b""
        if os.path.exists(os.path.join(ROOT, "home", USER, "riff.wav")):
            with open(os.path.join(ROOT, "home", USER, "riff.wav"), "rb") as f:
                cls.installed_render = f.read()
        cls.manual = in_root("MANPAGER=cat MANWIDTH=80 man plinkotone", user=USER, check=False)
        cls.version_run = in_root("plinkotone --version", user=USER, check=False)
        cls.soundfont = in_root("readlink -f /usr/share/sounds/sf2/default-GM.sf2", check=False).stdout.strip()
        cls.removed = in_root("dpkg -r plinkotone", check=False)
        cls.left = [path for path in cls.files if path and path != "/." and os.path.lexists(ROOT + path)
                    and not os.path.isdir(ROOT + path)]
        cls.doc_dir_left = os.path.exists(os.path.join(ROOT, "usr/share/doc/plinkotone"))

    def test_one_package_named_with_the_version(self):
        self.assertEqual([os.path.basename(d) for d in self.debs], [f"plinkotone_{self.version}_amd64.deb"])

    def test_control_fields(self):
        fields = subprocess.run(["dpkg-deb", "-f", self.debs[0]], capture_output=True, text=True, check=True).stdout
        self.assertIn("Section: sound\n", fields)
        self.assertIn("Recommends: timgm6mb-soundfont | fluid-soundfont-gm\n", fields)
        self.assertIn(f"Version: {self.version}\n", fields)
        depends = re.search(r"^Depends: (.*)$", fields, re.M).group(1)
        # Debian 13 names some of them with "t64" (64-bit time_t): libasound2t64.
        for library in ("libasound2", "libfluidsynth3", "libsndfile1", "libjack-jackd2-0", "libc6"):
            self.assertRegex(depends, r"(^|, )%s(t64)? \(>= " % library)
        self.assertRegex(fields, r"Description: play a short tune written as a note string\n Plinkotone plays ")

    def test_lintian_finds_no_error_and_every_warning_is_explained(self):
        result = subprocess.run(["lintian", "--display-info", "--pedantic", self.debs[0]], capture_output=True,
                                text=True, check=False)
        tags = re.findall(r"^([EWIPX]): plinkotone: (\S+)(.*)$", result.stdout, re.M)
        print("lintian:", "; ".join(f"{kind}: {tag}{rest}" for kind, tag, rest in tags) or "nothing")
        self.assertEqual([t for t in tags if t[0] == "E"], [], result.stdout)
        self.assertNotIn(result.returncode, (2,), result.stderr)  # lintian itself failed
        with open(os.path.join(SOURCE, "README.md"), encoding="utf-8") as readme:
            text = readme.read()
        for kind, tag, _ in tags:
            if kind == "W":
                self.assertIn(f"`{tag}`", text, "a lintian warning that the README does not explain")

    def test_stripped_program(self):
        listing = subprocess.run(["dpkg-deb", "--fsys-tarfile", self.debs[0]], capture_output=True, check=True)
        extract = os.path.join(WORK, "deb-contents")
        shutil.rmtree(extract, ignore_errors=True)
        os.makedirs(extract)
        subprocess.run(["tar", "-x", "-C", extract, "./usr/bin/plinkotone"], input=listing.stdout, check=True)
        sections = subprocess.run(["readelf", "-S", os.path.join(extract, "usr/bin/plinkotone")], capture_output=True,
                                  text=True, check=True).stdout
        self.assertNotIn(".debug_info", sections)
        self.assertNotIn(".symtab", sections)
        shutil.rmtree(extract)

    def test_installed_files(self):
        for path in ("/usr/bin/plinkotone", "/usr/share/man/man1/plinkotone.1.gz",
                     "/usr/share/doc/plinkotone/copyright", "/usr/share/doc/plinkotone/changelog.gz",
                     "/usr/share/doc/plinkotone/README.md.gz"):
            self.assertIn(path, self.files)
        self.assertIn("Status: install ok installed\n", self.status)
        self.assertIn(f"Version: {self.version}\n", self.status)
        # apt followed the recommendation: the SoundFont is the default one.
        self.assertEqual(self.soundfont, "/usr/share/sounds/sf2/TimGM6mb.sf2", self.apt_output[-2000:])

    def test_user_renders_the_riff_as_the_build_tree_does(self):
        self.assertEqual(self.played.returncode, 0, self.played.stdout + self.played.stderr)
        self.assertIn("Exiting, Code 0", self.played.stdout)
        with open(self.render, "rb") as f:
            expected = f.read()
        self.assertGreater(len(expected), 44 + 44100 * 4 * 8)  # at least 8 s of 16-bit stereo
        self.assertTrue(self.installed_render == expected, "the installed program's render differs")

    def test_user_reads_the_manual_with_the_version(self):
        self.assertEqual(self.manual.returncode, 0, self.manual.stderr)
        self.assertRegex(self.manual.stdout, r"^PLINKOTONE\(1\) +User Commands +PLINKOTONE\(1\)")
        self.assertRegex(self.manual.stdout, r"\nNAME\n +plinkotone +- +play +a +short +tune")
        self.assertRegex(self.manual.stdout, r"\nplinkotone %s +\w+ \d{4} +PLINKOTONE\(1\)\n" % re.escape(self.version))
        self.assertEqual(self.manual.stderr, "")

    def test_version_that_the_program_prints(self):
        # The installed program prints what the build tree's does; once it
        # prints a version, it is the package's.
        built = subprocess.run([self.program, "--version"], capture_output=True, text=True, check=False)
        self.assertEqual((self.version_run.returncode, self.version_run.stdout),
                         (built.returncode, built.stdout))
        # Each points to its own manual: the installed page, the build tree's.
        self.assertIn("plinkotone: the manual: man plinkotone\n", self.version_run.stderr)
        self.assertIn(f"plinkotone: the manual: man {os.path.join(BUILD, 'doc', 'plinkotone.1')}\n", built.stderr)
        if self.version in built.stdout:
            self.assertEqual(built.returncode, 0)
        else:
            print(f"the program prints no version yet; the package's is {self.version} (dpkg -s and the manual)")

    def test_removal_leaves_none_of_its_files(self):
        self.assertEqual(self.removed.returncode, 0, self.removed.stdout + self.removed.stderr)
        self.assertEqual(self.left, [])
        self.assertFalse(self.doc_dir_left)


def main():
    reachable, why = debian_roots.registry_reachable(CODENAME)
    if not reachable:
        print(f"skipped: Debian's package registry cannot be reached: {why}")
        return 77
    if os.geteuid() != 0:
        print("this test needs root: chroot and mounting /proc in the new system")
        return 1
    if os.environ.get(debian_roots.INSIDE) != "1":
        debian_roots.remove_leftovers(WORK, ["root"])  # what an older, killed run left
        debian_roots.in_private_mounts(ARGUMENTS)
    os.makedirs(WORK, exist_ok=True)
    program = unittest.main(verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
