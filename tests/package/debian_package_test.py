"""The Debian package as a user gets it: built by CPack from the release
preset, checked by lintian, installed with apt on a fresh minimal system of
this machine's own Debian release (mmdebstrap --variant=minbase), whose
libraries its dependencies name, so that apt resolves them; used there by an
ordinary user, and removed again.

    debian_package_test.py SOURCE_DIR WORK_DIR

Needs root (mmdebstrap, chroot, mounting /proc) and Debian's package
registry; skips only when the registry cannot be reached. The minimal system
is kept as a tarball in WORK_DIR for a week, so that later runs only unpack
it; each run installs into a fresh copy, which is removed afterwards.
"""
import glob
import os
import re
import shutil
import subprocess
import sys
import time
import unittest
import urllib.request

WORK = os.path.abspath(sys.argv.pop(2))
SOURCE = os.path.abspath(sys.argv.pop(1))
BUILD = os.path.join(WORK, "build")
PACKAGES = os.path.join(WORK, "packages")
ROOT = os.path.join(WORK, "root")


def os_release():
    with open("/etc/os-release", encoding="utf-8") as f:
        return dict(re.findall(r'^(\w+)="?([^"\n]*)"?$', f.read(), re.M))


# The package is built against this machine's libraries: it is judged on the same release.
RELEASE = os_release().get("VERSION_ID", "12")
CODENAME = os_release().get("VERSION_CODENAME", "bookworm")
MINBASE = os.path.join(WORK, f"minbase-{CODENAME}.tar")
MINBASE_DAYS = 7
MIRROR = "http://deb.debian.org/debian"
SOURCES = [f"deb {MIRROR} {CODENAME} main", f"deb {MIRROR} {CODENAME}-updates main",
           f"deb http://deb.debian.org/debian-security {CODENAME}-security main"]
USER = "player"
JOBS = str(min(6, os.cpu_count() or 2))
CLEAN_ENV = {"PATH": "/usr/sbin:/usr/bin:/sbin:/bin", "LANG": "C.UTF-8", "DEBIAN_FRONTEND": "noninteractive"}


def registry_reachable():
    try:
        request = urllib.request.Request(f"{MIRROR}/dists/{CODENAME}/InRelease", method="HEAD")
        with urllib.request.urlopen(request, timeout=30) as response:
            return response.status == 200, f"HTTP {response.status}"
    except OSError as error:
        return False, str(error)


def in_root(command, user=None, check=True, timeout=900):
    """COMMAND (a shell line) in the installed system, as root or as USER."""
    as_user = []
    if user:
        with open(os.path.join(ROOT, "etc", "passwd"), encoding="utf-8") as passwd:
            uid, gid = re.search(r"^%s:[^:]*:(\d+):(\d+):" % user, passwd.read(), re.M).groups()
        as_user = [f"--userspec={uid}:{gid}"]
    home = f"/home/{user}" if user else "/root"
    env = dict(CLEAN_ENV, HOME=home, USER=user or "root")
    result = subprocess.run(["chroot", *as_user, ROOT, "/bin/sh", "-c", f"cd {home} && {command}"], env=env,
                            capture_output=True, text=True, timeout=timeout, check=False)
    if check and result.returncode != 0:
        raise AssertionError(f"{command!r} in the new system: status {result.returncode}\n"
                             f"{result.stdout[-3000:]}{result.stderr[-3000:]}")
    return result


def processes_in_root():
    """The processes whose root directory is the new system (ours: started by this test)."""
    found = []
    for pid in filter(str.isdigit, os.listdir("/proc")):
        try:
            if os.readlink(f"/proc/{pid}/root") == ROOT:
                found.append(int(pid))
        except OSError:
            pass
    return found


def remove_root():
    for pid in processes_in_root():
        try:
            os.kill(pid, 9)
        except ProcessLookupError:
            pass
    proc = os.path.join(ROOT, "proc")
    for attempt in range(20):
        if not os.path.ismount(proc):
            break
        subprocess.run(["umount", proc] if attempt < 10 else ["umount", "-l", proc], check=False,
                       capture_output=True)
        time.sleep(0.2)
    # Never delete through a file system that is still mounted there.
    with open("/proc/mounts", encoding="utf-8") as mounts:
        mounted = [line.split()[1] for line in mounts if line.split()[1].startswith(ROOT + "/")]
    if mounted:
        raise RuntimeError(f"{ROOT} still has a mount point: left in place")
    shutil.rmtree(ROOT, ignore_errors=True)


def minbase_tarball():
    """The cached minimal system, made again when missing or older than a week."""
    if os.path.exists(MINBASE) and time.time() - os.path.getmtime(MINBASE) < MINBASE_DAYS * 86400:
        return "cached"
    partial = MINBASE + ".partial.tar"
    subprocess.run(["mmdebstrap", "--quiet", "--variant=minbase", "--include=man-db", CODENAME, partial, *SOURCES],
                   check=True, timeout=1200)
    os.replace(partial, MINBASE)
    return "made"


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

        cls.addClassCleanup(remove_root)
        remove_root()
        started = time.monotonic()
        how = minbase_tarball()
        os.makedirs(ROOT)
        subprocess.run(["tar", "-xf", MINBASE, "--numeric-owner", "-C", ROOT], check=True)
        print(f"minimal Debian {RELEASE} ({CODENAME}) {how} and unpacked in {time.monotonic() - started:.1f} s")
        shutil.copy("/etc/resolv.conf", os.path.join(ROOT, "etc", "resolv.conf"))
        subprocess.run(["mount", "-t", "proc", "proc", os.path.join(ROOT, "proc")], check=True)
        cls.deb_name = os.path.basename(cls.debs[0])
        shutil.copy(cls.debs[0], os.path.join(ROOT, "root", cls.deb_name))

        started = time.monotonic()
        in_root("apt-get update -qq")
        installed = in_root(f"apt-get install -y ./{cls.deb_name}")
        cls.apt_output = installed.stdout
        count = re.search(r"(\d+) newly installed", installed.stdout)
        print(f"apt-get install ./{cls.deb_name}: {count.group(1) if count else '?'} packages newly installed"
              f" in {time.monotonic() - started:.1f} s")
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
    reachable, why = registry_reachable()
    if not reachable:
        print(f"skipped: Debian's package registry ({MIRROR}) cannot be reached: {why}")
        return 77
    if os.geteuid() != 0:
        print("this test needs root: mmdebstrap, chroot and mounting /proc in the new system")
        return 1
    os.makedirs(WORK, exist_ok=True)
    program = unittest.main(verbosity=2, exit=False)
    return 0 if program.result.wasSuccessful() else 1


if __name__ == "__main__":
    sys.exit(main())
