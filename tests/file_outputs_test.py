"""Every file output (.mid .wav .flac .ogg .svg .txt .csv) against what could leave a fragment or a wrong status
behind: a real file-size limit, real signals during the longest render, a signal at each step of the run's end
(sent by the program's test build itself, so nothing is timed), the longest names, and what a replaced file's
owner set (mode, group, a read-only file, a symlink, a hard link).

usage: file_outputs_test.py PLINKOTONE PLINKOTONE_HOOKED WITH_SYNTH
The hooked program is the same program with the test build's hooks (tests/hooked_program.cpp): it sends itself a
signal at a named step, and can be told to write files under a temporary name, as on a file system that cannot
make unnamed files. Where this machine can mount one (bindfs, as root), that is tested on a real one too."""
import os
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM, HOOKED = sys.argv[1], sys.argv[2]
WITH_SYNTH = sys.argv[3].upper() in ("1", "ON", "TRUE", "YES")
del sys.argv[1:4]

AUDIO = ("wav", "flac", "ogg") if WITH_SYNTH else ()
SUFFIXES = ("mid",) + AUDIO + ("svg", "txt", "csv")
MAGIC = {"mid": b"MThd", "wav": b"RIFF", "flac": b"fLaC", "ogg": b"OggS", "svg": b"<?xml",
         "txt": b"Note string", "csv": b"time_s,"}
LONGEST = ["C 4" * 43690, "43690"]  # the longest argument: a 6-hour tune
SHORT = ["C 4E 4", "2"]
OLD = b"the old file, which must stay as it was\n"
# Unnamed files (O_TMPFILE), and the named temporary that replaces them where a file system has none.
MODES = {"unnamed": {}, "named": {"PLINKOTONE_TEST_NAMED_FILES": "1"}}
NOBODY = 65534
SIGNALS = {signal.SIGTERM: "SIGTERM", signal.SIGQUIT: "SIGQUIT", signal.SIGUSR1: "SIGUSR1"}
IS_ROOT = os.geteuid() == 0


def run(args, output, program=PROGRAM, env=None, preexec=None):
    full_env = dict(os.environ, PLINKOTONE_OUTPUT=output, **(env or {}))
    return subprocess.run([program, *args], env=full_env, capture_output=True, text=True, preexec_fn=preexec,
                          timeout=300, check=False)


def read(path):
    with open(path, "rb") as f:
        return f.read()


def write_old(path, mode=0o644):
    with open(path, "wb") as f:
        f.write(OLD)
    os.chmod(path, mode)


def as_nobody():
    os.setgroups([])
    os.setgid(NOBODY)
    os.setuid(NOBODY)


def limit_file_size(limit, xfsz):
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, xfsz)
    return preexec


def unnamed_files_work(folder):
    try:
        os.close(os.open(folder, os.O_TMPFILE | os.O_WRONLY, 0o600))
        return True
    except OSError:
        return False


def open_files_in(pid, folder):
    """(link text, size) of the process's open files in folder: an unnamed one reads "folder/#N (deleted)"."""
    found = []
    fds = f"/proc/{pid}/fd"
    for fd in os.listdir(fds):
        try:
            link = os.readlink(f"{fds}/{fd}")
            if link.startswith(folder + "/"):
                found.append((link, os.stat(f"{fds}/{fd}").st_size))
        except OSError:
            pass  # closed meanwhile
    return found


def signal_during_render(test, args, output, sig, env=None, written=1 << 20):
    """Starts a render, waits until its file holds `written` bytes, sends sig, and returns (status, out, err,
    the file's link as /proc showed it). The wait is for what the file holds, never for a time."""
    folder = os.path.dirname(output)
    process = subprocess.Popen([PROGRAM if env is None else HOOKED, *args], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE, text=True,
                               env=dict(os.environ, PLINKOTONE_OUTPUT=output, **(env or {})))
    link = None
    try:
        while link is None:
            test.assertIsNone(process.poll(), "the render ended before the signal")
            big = [name for name, size in open_files_in(process.pid, folder) if size >= written]
            link = big[0] if big else None
            if link is None:
                time.sleep(0.005)
        process.send_signal(sig)
        out, err = process.communicate(timeout=120)
    finally:
        if process.poll() is None:
            process.kill()
            process.communicate()
    return process.returncode, out, err, link


class FileOutputs(unittest.TestCase):
    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        self.scratch.cleanup()

    def fresh(self):
        """An empty folder of its own for one case."""
        folder = tempfile.mkdtemp(dir=self.dir)
        os.chmod(folder, 0o755)
        return folder

    def assert_only(self, folder, names):
        self.assertEqual(sorted(os.listdir(folder)), sorted(names))

    def test_the_scratch_folder_makes_unnamed_files(self):
        # Else the "unnamed" cases below would test the named temporary twice.
        self.assertTrue(unnamed_files_work(self.dir))

    def test_a_file_size_limit_is_a_write_failure_of_the_target(self):
        # 2000 notes give at least 16 kB in every kind; the limit stops each one in the middle of its writing.
        tune = ["C 4" * 2000, "2000"]
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                for xfsz, how in ((signal.SIG_DFL, "SIGXFSZ at its default"), (signal.SIG_IGN, "SIGXFSZ ignored")):
                    with self.subTest(suffix=suffix, mode=mode, how=how):
                        folder = self.fresh()
                        target = os.path.join(folder, "tune." + suffix)
                        write_old(target)
                        result = run(tune, target, HOOKED, env, limit_file_size(4096, xfsz))
                        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                        self.assertIn(f"Cannot write {target} - File too large", result.stdout)
                        self.assertTrue(result.stdout.endswith("Exiting, Code 1\n"), result.stdout)
                        self.assertEqual(read(target), OLD)
                        self.assert_only(folder, ["tune." + suffix])

    def test_a_signal_at_each_step_of_the_end_decides_the_status_and_the_file_together(self):
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                for step in ("last-event", "tail", "complete", "in-place"):
                    for sig in (*SIGNALS, signal.SIGKILL):
                        # A killed program cannot remove a named temporary: the unnamed file is why it is not one.
                        if sig == signal.SIGKILL and mode == "named" and step != "in-place":
                            continue
                        with self.subTest(suffix=suffix, mode=mode, step=step, signal=sig):
                            self.check_signal_at(suffix, dict(env, PLINKOTONE_TEST_SIGNAL_AT=f"{step}:{sig}"),
                                                 step == "in-place", sig, step=step)

    def check_signal_at(self, suffix, env, kept, sig, args=SHORT, step=None):
        folder = self.fresh()
        name = "tune." + suffix
        target = os.path.join(folder, name)
        write_old(target)
        result = run(args, target, HOOKED, env)
        self.assert_only(folder, [name])
        if sig == signal.SIGKILL:
            self.assertEqual(result.returncode, -signal.SIGKILL)
        elif kept:
            self.assertEqual(result.returncode, 0, result.stderr)
            self.assertTrue(result.stdout.endswith("Closing MIDI Device...Complete!\nExiting, Code 0\n"),
                            result.stdout)
            self.assertIn(f"plinkotone: {SIGNALS[sig]} came too late to discard anything", result.stderr)
        else:
            self.assertEqual(result.returncode, 128 + sig, result.stdout + result.stderr)
            # After the last event the output is abandoned as in the middle of the tune; later, its finishing
            # stops where it is.
            if step == "last-event":
                ending = "Playing MIDI Sequence...Interrupted!\nClosing MIDI Device...Complete!\n"
            else:
                ending = "Playing MIDI Sequence...Complete!\nClosing MIDI Device...Interrupted!\n"
            self.assertTrue(result.stdout.endswith(f"{ending}Exiting, Code {128 + sig}\n"), result.stdout)
            self.assertIn(f"plinkotone: stopped by {SIGNALS[sig]}", result.stderr)
        if kept:
            self.assertTrue(read(target).startswith(MAGIC[suffix]))
        else:
            self.assertEqual(read(target), OLD)

    def test_signals_while_the_longest_tune_is_written_leave_nothing(self):
        # Written from memory in a tenth of a second: the test build's hooks send the signal with half the file
        # written, and once it is complete but not in place.
        for suffix in ("mid", "svg", "txt", "csv"):
            for step in ("tail", "complete"):
                for sig in (signal.SIGKILL, signal.SIGQUIT, signal.SIGUSR1):
                    with self.subTest(suffix=suffix, step=step, signal=sig):
                        self.check_signal_at(suffix, {"PLINKOTONE_TEST_SIGNAL_AT": f"{step}:{sig}"}, False, sig,
                                             LONGEST)

    @unittest.skipUnless(AUDIO, "this build renders no audio files")
    def test_signals_during_the_longest_render_leave_nothing(self):
        # A real signal from outside, once the render has written a megabyte of its six hours.
        for suffix in AUDIO:
            for mode, env in (("unnamed", None), ("named", MODES["named"])):
                for sig in (signal.SIGKILL, signal.SIGQUIT, signal.SIGUSR1):
                    if sig == signal.SIGKILL and mode == "named":
                        continue
                    with self.subTest(suffix=suffix, mode=mode, signal=sig):
                        folder = self.fresh()
                        target = os.path.join(folder, "long." + suffix)
                        write_old(target)
                        status, out, err, link = signal_during_render(self, LONGEST, target, sig, env)
                        if mode == "unnamed":
                            self.assertRegex(link, r"/#\d+ \(deleted\)$")
                        else:
                            self.assertRegex(link, r"/\.plinkotone-\d+\.tmp$")
                        if sig == signal.SIGKILL:
                            self.assertEqual(status, -signal.SIGKILL)
                        else:
                            self.assertEqual(status, 128 + sig, out + err)
                            self.assertIn(f"stopped by {SIGNALS[sig]}", err)
                            self.assertTrue(out.endswith(f"Exiting, Code {128 + sig}\n"), out)
                        self.assertEqual(read(target), OLD)
                        self.assert_only(folder, ["long." + suffix])

    def test_names_of_255_bytes(self):
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                with self.subTest(suffix=suffix, mode=mode):
                    folder = self.fresh()
                    name = "n" * (254 - len(suffix)) + "." + suffix
                    target = os.path.join(folder, name)
                    self.assertEqual(len(name.encode()), 255)
                    for _ in ("made", "replaced"):
                        result = run(SHORT, target, HOOKED, env)
                        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                        self.assertTrue(read(target).startswith(MAGIC[suffix]))
                        self.assert_only(folder, [name])
        result = run(SHORT, os.path.join(self.dir, "n" * 253 + ".mid"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("File name too long", result.stderr)

    def test_a_target_the_user_cannot_write_is_refused_and_kept(self):
        # Root may write any file, as a shell's redirection would: the case runs as nobody, from a copy of the
        # program where nobody may run it (the build tree may be in a home that others cannot enter).
        user, program = None, HOOKED
        if IS_ROOT:
            user, program = as_nobody, shutil.copy(HOOKED, self.dir)
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                with self.subTest(suffix=suffix, mode=mode):
                    folder = self.fresh()
                    if IS_ROOT:
                        os.chown(folder, NOBODY, NOBODY)
                    target = os.path.join(folder, "kept." + suffix)
                    write_old(target, 0o444)
                    if IS_ROOT:
                        os.chown(target, NOBODY, NOBODY)
                    result = run(SHORT, target, program, env, user)
                    self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                    self.assertIn(f"Error opening the default MIDI Out device!\nCannot write {target} - "
                                  "Permission denied\n", result.stdout)
                    self.assertEqual(read(target), OLD)
                    self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o444)
                    self.assert_only(folder, ["kept." + suffix])

    def test_a_replaced_file_keeps_its_mode_and_group(self):
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                for kept in (0o600, 0o640, 0o664):
                    with self.subTest(suffix=suffix, mode=mode, kept=oct(kept)):
                        folder = self.fresh()
                        target = os.path.join(folder, "t." + suffix)
                        write_old(target, kept)
                        # Root may keep any owner and group; anyone else, a group of their own.
                        owner = (1234, 4321) if IS_ROOT else (
                            os.getuid(), next((g for g in os.getgroups() if g != os.getgid()), os.getgid()))
                        os.chown(target, *owner)
                        result = run(SHORT, target, HOOKED, env)
                        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                        self.assertTrue(read(target).startswith(MAGIC[suffix]))
                        after = os.stat(target)
                        self.assertEqual(stat.S_IMODE(after.st_mode), kept)
                        self.assertEqual((after.st_uid, after.st_gid), owner)
                        self.assert_only(folder, ["t." + suffix])

    def test_a_new_file_gets_0666_less_the_umask(self):
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                for umask in (0o022, 0o077, 0o002):
                    with self.subTest(suffix=suffix, mode=mode, umask=oct(umask)):
                        folder = self.fresh()
                        target = os.path.join(folder, "new." + suffix)
                        result = run(SHORT, target, HOOKED, env, lambda: os.umask(umask))
                        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o666 & ~umask)

    def test_a_symlink_is_followed_and_its_file_replaced_in_its_own_folder(self):
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                with self.subTest(suffix=suffix, mode=mode):
                    folder = self.fresh()
                    os.mkdir(os.path.join(folder, "real"))
                    real = os.path.join(folder, "real", "tune." + suffix)
                    write_old(real, 0o640)
                    # A relative link to an absolute one to the file.
                    os.symlink(real, os.path.join(folder, "real", "absolute"))
                    link = os.path.join(folder, "link." + suffix)
                    os.symlink("real/absolute", link)
                    result = run(SHORT, link, HOOKED, env)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertEqual(os.readlink(link), "real/absolute")
                    self.assertTrue(read(real).startswith(MAGIC[suffix]))
                    self.assertEqual(stat.S_IMODE(os.stat(real).st_mode), 0o640)
                    self.assert_only(folder, ["link." + suffix, "real"])
                    self.assert_only(os.path.join(folder, "real"), ["tune." + suffix, "absolute"])
        # A dangling link makes the file that it names; a loop of links is refused.
        folder = self.fresh()
        os.symlink("made.mid", os.path.join(folder, "dangling.mid"))
        self.assertEqual(run(SHORT, os.path.join(folder, "dangling.mid")).returncode, 0)
        self.assertTrue(read(os.path.join(folder, "made.mid")).startswith(b"MThd"))
        os.symlink("loop.mid", os.path.join(folder, "loop.mid"))
        result = run(SHORT, os.path.join(folder, "loop.mid"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("Too many levels of symbolic links", result.stdout)

    def test_a_second_hard_link_keeps_the_old_bytes(self):
        folder = self.fresh()
        target = os.path.join(folder, "t.mid")
        write_old(target)
        os.link(target, os.path.join(folder, "other"))
        self.assertEqual(run(SHORT, target).returncode, 0)
        self.assertTrue(read(target).startswith(b"MThd"))
        self.assertEqual(read(os.path.join(folder, "other")), OLD)

    def test_what_is_not_a_regular_file_is_refused_and_left(self):
        folder = self.fresh()
        fifo = os.path.join(folder, "pipe.mid")
        os.mkfifo(fifo)
        os.mkdir(os.path.join(folder, "folder.svg"))
        for name, reason in (("pipe.mid", "not a regular file"), ("folder.svg", "Is a directory")):
            with self.subTest(name=name):
                result = run(SHORT, os.path.join(folder, name))
                self.assertEqual(result.returncode, 1)
                self.assertIn(f"Cannot write {os.path.join(folder, name)} - {reason}", result.stdout)
        self.assertTrue(stat.S_ISFIFO(os.lstat(fifo).st_mode))
        self.assert_only(folder, ["pipe.mid", "folder.svg"])


@unittest.skipUnless(IS_ROOT and shutil.which("bindfs") and os.path.exists("/dev/fuse"),
                     "mounting a file system without unnamed files needs root, bindfs and /dev/fuse")
class WithoutUnnamedFiles(unittest.TestCase):
    """A real file system without O_TMPFILE: bindfs (FUSE) over a scratch folder."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = os.path.join(self.scratch.name, "mounted")
        os.mkdir(self.dir)
        os.mkdir(os.path.join(self.scratch.name, "underneath"))
        subprocess.run(["bindfs", os.path.join(self.scratch.name, "underneath"), self.dir], check=True)
        self.addCleanup(self.scratch.cleanup)
        self.addCleanup(subprocess.run, ["umount", self.dir], check=True)

    def test_files_are_written_under_a_short_temporary_name_and_nothing_stays(self):
        self.assertFalse(unnamed_files_work(self.dir))
        for suffix in SUFFIXES:
            with self.subTest(suffix=suffix):
                folder = tempfile.mkdtemp(dir=self.dir)
                name = "n" * (254 - len(suffix)) + "." + suffix
                target = os.path.join(folder, name)
                write_old(target, 0o600)
                result = run(SHORT, target)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertTrue(read(target).startswith(MAGIC[suffix]))
                self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o600)
                self.assertEqual(os.listdir(folder), [name])

    @unittest.skipUnless(AUDIO, "this build renders no audio files")
    def test_signals_during_the_longest_render(self):
        for suffix in AUDIO:
            for sig in (signal.SIGQUIT, signal.SIGUSR1, signal.SIGKILL):
                with self.subTest(suffix=suffix, signal=sig):
                    folder = tempfile.mkdtemp(dir=self.dir)
                    target = os.path.join(folder, "long." + suffix)
                    write_old(target)
                    status, out, err, link = signal_during_render(self, LONGEST, target, sig)
                    temporary = os.path.basename(link)
                    self.assertRegex(temporary, r"^\.plinkotone-\d+\.tmp$")
                    self.assertEqual(read(target), OLD)
                    if sig == signal.SIGKILL:
                        # Nothing can remove a named file after SIGKILL: on such a file system it stays.
                        self.assertEqual(status, -signal.SIGKILL)
                        self.assertEqual(sorted(os.listdir(folder)), sorted(["long." + suffix, temporary]))
                    else:
                        self.assertEqual(status, 128 + sig, out + err)
                        self.assertEqual(os.listdir(folder), ["long." + suffix])


if __name__ == "__main__":
    unittest.main(verbosity=2)
