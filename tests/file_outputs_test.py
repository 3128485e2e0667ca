"""Every file output (.mid .wav .flac .ogg .svg .txt .csv) against what could leave a fragment or a wrong status
behind: a real file-size limit, real signals during the longest render, a signal at each step of the run's end
(sent by strace at the system call of that step, so nothing is timed), the longest names,
what a replaced file's owner set (mode, group, ACL, extended attributes, a read-only file, a symlink, a hard link),
closed standard streams, the kernel's own rules for links (nosymfollow, fs.protected_symlinks), what a rename cannot
replace (refused before the work), and names shown escaped; every byte of an audio file accounted for (size limits,
a full file system, EIO at the close), the kernel's rules beside a shell's > on a real ext4, and what SIGKILL leaves
to the next run.

usage: file_outputs_test.py PLINKOTONE NO_UNNAMED_FILES_SHIM WITH_SYNTH [signals|others]
With "signals", only the tests that send signals and the dense sweeps (strace's replays of a run take minutes); with
"others", the rest.
The shim (tests/no_unnamed_files_shim.cpp), preloaded, makes every open with O_TMPFILE fail as on a file system that
cannot make unnamed files, so that the program writes its files under a temporary name. Where this machine can mount
such a file system (bindfs, as root), that is tested on a real one too."""
import concurrent.futures
import os
import re
import resource
import shutil
import signal
import stat
import subprocess
import sys
import tempfile
import time
import unittest

PROGRAM, SHIM = sys.argv[1], sys.argv[2]
WITH_SYNTH = sys.argv[3].upper() in ("1", "ON", "TRUE", "YES")
PART = sys.argv[4] if len(sys.argv) > 4 and sys.argv[4] in ("signals", "others") else None
del sys.argv[1:4 if PART is None else 5]

AUDIO = ("wav", "flac", "ogg") if WITH_SYNTH else ()
SUFFIXES = ("mid",) + AUDIO + ("svg", "txt", "csv")
MAGIC = {"mid": b"MThd", "wav": b"RIFF", "flac": b"fLaC", "ogg": b"OggS", "svg": b"<?xml",
         "txt": b"Note string", "csv": b"time_s,"}
LONGEST = ["C 4" * 43690, "43690"]  # the longest argument: a 6-hour tune
SHORT = ["C 4E 4", "2"]
OLD = b"the old file, which must stay as it was\n"
NOBODY = 65534
SIGNALS = {signal.SIGTERM: "SIGTERM", signal.SIGQUIT: "SIGQUIT", signal.SIGUSR1: "SIGUSR1"}
IS_ROOT = os.geteuid() == 0
RT_SIGNAL = signal.SIGRTMIN + 6
# LeakSanitizer (the asan build's) cannot run under strace; the leak check is the other cases' business.
UNDER_PTRACE = {"ASAN_OPTIONS": "detect_leaks=0"}


def environment(*parts):
    """os.environ with the parts' variables; their ASAN_OPTIONS are added to the environment's own."""
    env = dict(os.environ)
    for part in parts:
        for name, value in (part or {}).items():
            env[name] = ":".join(filter(None, (env.get(name), value))) if name == "ASAN_OPTIONS" else value
    return env


class ForOtherUsers:
    """What another user runs: the build tree may be in a folder that only its owner can reach (a new user's
    0700 home, a clone under `mktemp -d`), so the program and the shim are copied into a folder of the test's own
    that anyone can reach, made at once and removed when the test ends. The program needs nothing else of the
    build tree (its own libraries are linked in)."""
    folder = tempfile.mkdtemp(prefix="plinkotone-for-others-")
    os.chmod(folder, 0o755)
    shim = os.path.join(folder, os.path.basename(SHIM))
    shutil.copy(SHIM, shim)
    os.chmod(shim, 0o755)
    copied = False

    @classmethod
    def program(cls, test, user, cwd):
        """The copy, once `user` (a preexec function) has been seen to run it in cwd; else the case is skipped,
        saying why: a folder's mode is this machine's business, not the program's."""
        copy = os.path.join(cls.folder, "plinkotone")
        if not cls.copied:
            shutil.copy(PROGRAM, copy)
            os.chmod(copy, 0o755)
            cls.copied = True
        try:
            # One argument: the usage text, at once.
            subprocess.run([copy, "usage"], cwd=cwd, preexec_fn=user, capture_output=True, timeout=60, check=True)
        except (PermissionError, subprocess.CalledProcessError) as error:
            test.skipTest(f"another user cannot run {copy} in {cwd}, which the test made for it ({error}); "
                          "give TMPDIR a folder that every user can reach")
        return copy

    @classmethod
    def remove(cls):
        shutil.rmtree(cls.folder, ignore_errors=True)


# Unnamed files (O_TMPFILE), and the named temporary that replaces them where a file system has none. The shim comes
# before the sanitizers' runtime in the asan build, which is then told not to mind.
MODES = {"unnamed": {}, "named": {"LD_PRELOAD": ForOtherUsers.shim, "ASAN_OPTIONS": "verify_asan_link_order=0"}}


def number(name):
    """A signal's number from its name as the program shows it without "SIG": TERM, RTMIN+6."""
    return RT_SIGNAL if name.startswith("RTMIN") else getattr(signal, "SIG" + name).value


def run(args, output, program=PROGRAM, env=None, preexec=None):
    full_env = environment(env, {"PLINKOTONE_OUTPUT": output})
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


def as_user(uid, gid, groups=()):
    def preexec():
        os.setgroups(list(groups))
        os.setgid(gid)
        os.setuid(uid)
    return preexec


OTHER = 4242  # a user of no group of this machine's: the "another user" of the sticky-folder cases
USERS = 100   # Debian's group "users"


def tearDownModule():
    ForOtherUsers.remove()


def limit_file_size(limit, xfsz):
    def preexec():
        resource.setrlimit(resource.RLIMIT_FSIZE, (limit, limit))
        signal.signal(signal.SIGXFSZ, xfsz)
    return preexec


def comparable(data, suffix):
    """The file's bytes, but an Ogg stream's serial number and page checksums, which each run draws anew."""
    if suffix != "ogg":
        return data
    pages, at = bytearray(data), 0
    while at + 27 <= len(pages) and pages[at:at + 4] == b"OggS":
        pages[at + 14:at + 18] = pages[at + 22:at + 26] = bytes(4)
        at += 27 + pages[at + 26] + sum(pages[at + 27:at + 27 + pages[at + 26]])
    return bytes(pages)


def closing(*fds):
    def preexec():
        for fd in fds:
            os.close(fd)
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


# The steps of a run's end, each at the system call where it begins: the program's last look for a signal after
# the last event (before it says the tune is complete), the first write of the file after that (for an audio file,
# in its release tail), the file's sync (complete, not yet in place), and the folder's sync once the file has its
# name (in place).
END_STEPS = ("last-event", "writing", "complete", "in-place")
TRACED = "write,pwrite64,writev,fsync,linkat,renameat,renameat2,rt_sigtimedwait,openat"


def end_steps(args, folder, suffix, env):
    """{step: (system call, which of the main thread's calls of it)} from a trace of the run without a signal,
    writing over an old file in folder."""
    target = os.path.join(folder, "tune." + suffix)
    write_old(target)
    trace = os.path.join(folder, "trace")
    subprocess.run(["strace", "-f", "--seccomp-bpf", "-qq", "-s", "32", "-e", f"trace={TRACED}", "-o", trace,
                    PROGRAM, *args], env=environment(env, UNDER_PTRACE, {"PLINKOTONE_OUTPUT": target}),
                   capture_output=True, timeout=300, check=True)
    calls, counts, main = [], {}, None
    with open(trace) as f:
        for line in f:
            pid, _, rest = line.strip().partition(" ")
            main = main or pid
            name = re.match(r"\s*(\w+)\(", rest)
            if pid == main and name:
                counts[name[1]] = counts.get(name[1], 0) + 1
                calls.append((name[1], counts[name[1]], rest.strip()))
    os.remove(trace)

    def first(matches, start=0):
        return next(at for at in range(start, len(calls)) if re.match(matches, calls[at][2]))

    opened = calls[first(r'openat\(.*(O_TMPFILE|"\.plinkotone-).* = \d+$')][2]
    fd = opened.rsplit(" = ", 1)[1]
    said_complete = first(r'write\(1, "Complete!')
    closing = first(r'write\(1, "Closing MIDI Device')
    placed = max(at for at, call in enumerate(calls) if call[0] in ("linkat", "renameat", "renameat2"))
    at = {"last-event": max(at for at in range(said_complete) if calls[at][0] == "rt_sigtimedwait"),
          "writing": first(rf"(write|pwrite64|writev)\({fd},", closing),
          "complete": first(rf"fsync\({fd}\)"),
          "in-place": first(r"fsync\(", placed)}
    return {step: calls[index][:2] for step, index in at.items()}


def signal_during_render(test, args, output, sig, env=None, written=1 << 20):
    """Starts a render, waits until its file holds `written` bytes, sends sig, and returns (status, out, err,
    the file's link as /proc showed it). The wait is for what the file holds, never for a time."""
    folder = os.path.dirname(output)
    process = subprocess.Popen([PROGRAM, *args], stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                               env=environment(env, {"PLINKOTONE_OUTPUT": output}))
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
    steps = {}  # (suffix, mode, tune): where each step of the end is, from a trace

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.dir = self.scratch.name
        os.chmod(self.dir, 0o755)

    def tearDown(self):
        # A folder deeper than PATH_MAX is removed by a shell's rm, which walks it.
        subprocess.run(["rm", "-rf", self.dir], check=True)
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
                        result = run(tune, target, PROGRAM, env, limit_file_size(4096, xfsz))
                        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                        self.assertIn(f"Cannot write {target} - File too large", result.stdout)
                        self.assertTrue(result.stdout.endswith("Exiting, Code 1\n"), result.stdout)
                        self.assertEqual(read(target), OLD)
                        self.assert_only(folder, ["tune." + suffix])

    @unittest.skipUnless(shutil.which("strace"), "sending a signal at a system call needs strace")
    def test_a_signal_at_each_step_of_the_end_decides_the_status_and_the_file_together(self):
        # A killed program cannot remove a named temporary: the unnamed file is why it is not one.
        self.check_signals_at([(suffix, mode, step, sig) for suffix in SUFFIXES for mode in MODES for step in END_STEPS
                               for sig in (*SIGNALS, signal.SIGKILL)
                               if not (sig == signal.SIGKILL and mode == "named" and step != "in-place")], SHORT)

    def check_signals_at(self, cases, args):
        """Each case (suffix, mode, step, signal) sends the signal at the system call where that step of the run's
        end begins, as a trace of the same run without a signal shows it, and checks the status, the closing lines
        and the file together. strace stops the program at every system call, so the cases run a few at a time;
        nothing in them depends on time."""
        for suffix, mode, _, _ in cases:
            if (suffix, mode, tuple(args)) not in self.steps:
                self.steps[(suffix, mode, tuple(args))] = end_steps(args, self.fresh(), suffix, MODES[mode])
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
            runs = list(pool.map(lambda case: self.signal_at(*case, args), cases))
        for (suffix, mode, step, sig), (folder, result) in zip(cases, runs):
            with self.subTest(suffix=suffix, mode=mode, step=step, signal=sig):
                self.check_signal_at(suffix, step, sig, folder, result)

    def signal_at(self, suffix, mode, step, sig, args):
        folder = self.fresh()
        target = os.path.join(folder, "tune." + suffix)
        write_old(target)
        call, when = self.steps[(suffix, mode, tuple(args))][step]
        assert when <= 65535, f"strace counts calls up to 65535, not {when}"
        # Not with --seccomp-bpf, with which this strace injects nothing where it traces only some calls.
        return folder, subprocess.run(["strace", "-f", "-o", "/dev/null", "-e", f"trace={call}",
                                       f"--inject={call}:signal={sig}:when={when}", PROGRAM, *args],
                                      env=environment(MODES[mode], UNDER_PTRACE, {"PLINKOTONE_OUTPUT": target}),
                                      capture_output=True, text=True, timeout=300, check=False)

    def check_signal_at(self, suffix, step, sig, folder, result):
        kept = step == "in-place"
        name = "tune." + suffix
        target = os.path.join(folder, name)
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

    def test_closed_standard_streams_never_become_the_file(self):
        # A file that took a closed stream's number would receive the console's text.
        for suffix in SUFFIXES:
            folder = self.fresh()
            normal = os.path.join(folder, "normal." + suffix)
            self.assertEqual(run(SHORT, normal).returncode, 0)
            for mode, env in MODES.items():
                for closed in ((0,), (1,), (0, 1), (0, 1, 2)):
                    with self.subTest(suffix=suffix, mode=mode, closed=closed):
                        target = os.path.join(folder, "t." + suffix)
                        result = run(SHORT, target, PROGRAM, env, closing(*closed))
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(comparable(read(target), suffix), comparable(read(normal), suffix))
                        self.assert_only(folder, ["normal." + suffix, "t." + suffix])

    def test_a_signal_once_the_file_is_in_place_changes_nothing(self):
        # A real file-size limit that the closing lines cross, in a log that standard output appends to: once
        # the file is in place (its "Complete!" or the "Exiting" after it), the run still ends with 0.
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                for crossing in ("Complete!\nExiting", "Exiting"):
                    with self.subTest(suffix=suffix, mode=mode, crossing=crossing):
                        folder = self.fresh()
                        target = os.path.join(folder, "t." + suffix)
                        write_old(target)
                        printed = run(SHORT, os.path.join(folder, "first." + suffix), PROGRAM, env).stdout
                        limit = max(1 << 16, 2 * os.path.getsize(os.path.join(folder, "first." + suffix)))
                        log = os.path.join(folder, "log.txt")
                        kept = printed[:printed.rindex(crossing) + 3].encode()  # what the log takes
                        with open(log, "wb") as f:
                            f.write(b"-" * (limit - len(kept)))
                        with open(log, "ab") as out:
                            result = subprocess.run([PROGRAM, *SHORT], stdout=out, stderr=subprocess.PIPE,
                                                    text=True, env=environment(env, {"PLINKOTONE_OUTPUT": target}),
                                                    preexec_fn=limit_file_size(limit, signal.SIG_DFL),
                                                    timeout=300, check=False)
                        self.assertEqual(result.returncode, 0, result.stderr)
                        self.assertEqual(read(log), b"-" * (limit - len(kept)) + kept)
                        late = "plinkotone: SIGXFSZ came too late to discard anything: the output was complete"
                        if crossing == "Exiting":  # the run's result is final: nothing is said
                            self.assertNotIn("SIGXFSZ", result.stderr)
                        else:
                            self.assertIn(late, result.stderr)
                        self.assertEqual(comparable(read(target), suffix),
                                         comparable(read(os.path.join(folder, "first." + suffix)), suffix))
                        self.assert_only(folder, ["t." + suffix, "first." + suffix, "log.txt"])

    @unittest.skipUnless(shutil.which("strace"), "injecting a signal at a system call needs strace")
    def test_a_signal_right_after_the_rename_is_too_late(self):
        # strace sends the signal as the call that puts the file in place returns: linkat for a new file,
        # renameat over an old one. The runs go a few at a time; nothing in them depends on time.
        cases = [(suffix, mode, replaces, name) for suffix in SUFFIXES for mode in MODES for replaces in (False, True)
                 for name in ("XFSZ", "TERM", "USR1", "PWR", f"RTMIN+{RT_SIGNAL - signal.SIGRTMIN}")]

        def send(suffix, mode, replaces, name):
            folder = self.fresh()
            target = os.path.join(folder, "t." + suffix)
            if replaces:
                write_old(target)
            call = "renameat,renameat2" if replaces or mode == "named" else "linkat"
            return folder, subprocess.run(
                ["strace", "-o", "/dev/null", "-e", f"trace={call}", f"--inject={call}:signal={number(name)}",
                 PROGRAM, *SHORT],
                env=environment(MODES[mode], UNDER_PTRACE, {"PLINKOTONE_OUTPUT": target}),
                capture_output=True, text=True, timeout=300, check=False)

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
            runs = list(pool.map(lambda case: send(*case), cases))
        for (suffix, mode, replaces, name), (folder, result) in zip(cases, runs):
            with self.subTest(suffix=suffix, mode=mode, replaces=replaces, signal=name):
                target = os.path.join(folder, "t." + suffix)
                self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                self.assertTrue(result.stdout.endswith("Closing MIDI Device...Complete!\nExiting, Code 0\n"),
                                result.stdout)
                self.assertIn(f"plinkotone: SIG{name} came too late to discard anything", result.stderr)
                self.assertTrue(read(target).startswith(MAGIC[suffix]))
                self.assert_only(folder, ["t." + suffix])

    def test_names_are_shown_escaped_in_every_message(self):
        # A newline would split a message in two, an ESC would drive the terminal: both are shown as \xNN.
        folder = self.fresh()
        odd = "odd\nline\x1b[31m"
        shown = "odd\\x0Aline\\x1B[31m"
        os.mkdir(os.path.join(folder, odd + ".svg"))
        cases = [(os.path.join(folder, odd, "t.mid"), {},
                  f"Cannot create {folder}/{shown}/t.mid - No such file or directory"),
                 (os.path.join(folder, odd + ".svg"), {}, f"Cannot write {folder}/{shown}.svg - Is a directory"),
                 (os.path.join(folder, odd + ".zzz"), {}, f"PLINKOTONE_OUTPUT={folder}/{shown}.zzz names no output")]
        if AUDIO:
            cases.append((os.path.join(folder, "t.wav"), {"PLINKOTONE_SOUNDFONT": os.path.join(folder, odd + ".sf2")},
                          f"no SoundFont at {folder}/{shown}.sf2"))
        # C1 controls (a lone 0x9B is CSI on some terminals, U+009B on others) and bytes that are not UTF-8
        # are escaped too; valid UTF-8 is shown as it is.
        for name, shown_name in ((b"a\x9bb", "a\\x9Bb"), (b"\xc2\x9b[31m", "\\xC2\\x9B[31m"),
                                 (b"x\xff\xfe", "x\\xFF\\xFE"), (b"\xed\xa0\x80", "\\xED\\xA0\\x80"),
                                 ("café 日本".encode(), "café 日本")):
            cases.append((os.path.join(folder, os.fsdecode(name), "t.mid"), {},
                          f"Cannot create {folder}/{shown_name}/t.mid - No such file or directory"))
        for target, env, message in cases:
            with self.subTest(target=target):
                result = run(SHORT, target, PROGRAM, env)
                self.assertNotEqual(result.returncode, 0)
                self.assertIn(message, result.stderr)
                for line in result.stderr.splitlines():
                    self.assertTrue(line.startswith(("plinkotone: ", "  ")), result.stderr)
                self.assertNotIn("\x1b", result.stdout + result.stderr)
                self.assertEqual(result.stdout.count("\n"), len(result.stdout.splitlines()))
                self.assertNotIn("odd\n", result.stdout)

    @unittest.skipUnless(AUDIO and IS_ROOT, "a SoundFont that its reader may not open needs root and the synthesizer")
    def test_a_soundfont_that_cannot_be_read_gives_the_reason(self):
        folder = self.fresh()
        soundfont = os.path.join(folder, "private.sf2")
        write_old(soundfont)  # readable, it would be "not a SoundFont"
        os.chmod(soundfont, 0o600)
        os.chown(folder, NOBODY, NOBODY)
        target = os.path.join(folder, "t.wav")
        program = ForOtherUsers.program(self, as_nobody, folder)
        result = run(SHORT, target, program, {"PLINKOTONE_SOUNDFONT": soundfont}, as_nobody)
        self.assertNotEqual(result.returncode, 0)
        self.assertIn(f"Cannot use {soundfont} - Permission denied", result.stdout)
        self.assertNotIn("not a SoundFont", result.stdout + result.stderr)
        self.assert_only(folder, ["private.sf2"])

    def refused_before_the_work(self, result, message):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn("Error opening the default MIDI Out device!\n", result.stdout)
        self.assertIn(f"plinkotone: {message}\n", result.stderr)  # standard output's line is cut to its buffer
        self.assertNotIn("Playing MIDI Sequence", result.stdout)

    @unittest.skipUnless(IS_ROOT, "mounting a nosymfollow bind mount needs root")
    def test_a_link_the_kernel_would_not_follow_is_refused(self):
        # On a nosymfollow mount the kernel follows no symlink: a shell's > fails, and so does the program.
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        underneath, mounted = os.path.join(scratch, "underneath"), os.path.join(scratch, "mounted")
        os.mkdir(underneath)
        os.mkdir(mounted)
        subprocess.run(["mount", "--bind", underneath, mounted], check=True)
        self.addCleanup(subprocess.run, ["umount", mounted], check=True)
        subprocess.run(["mount", "-o", "remount,bind,nosymfollow", mounted], check=True)
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                for dangling in (False, True):
                    with self.subTest(suffix=suffix, mode=mode, dangling=dangling):
                        folder = tempfile.mkdtemp(dir=underneath)
                        real = os.path.join(folder, "real." + suffix)
                        if not dangling:
                            write_old(real)
                        os.symlink("real." + suffix, os.path.join(folder, "link." + suffix))
                        link = os.path.join(mounted, os.path.basename(folder), "link." + suffix)
                        shell = subprocess.run(["sh", "-c", 'echo > "$0"', link], capture_output=True, text=True)
                        self.assertIn("Too many levels of symbolic links", shell.stderr)
                        self.refused_before_the_work(run(SHORT, link, PROGRAM, env),
                                                     f"Cannot create {link} - Too many levels of symbolic links")
                        if not dangling:
                            self.assertEqual(read(real), OLD)
                        self.assert_only(folder, ["link." + suffix] + ([] if dangling else ["real." + suffix]))

    @unittest.skipUnless(IS_ROOT and os.path.exists("/proc/sys/fs/protected_symlinks"),
                         "setting fs.protected_symlinks needs root")
    def test_a_link_planted_in_a_sticky_folder_by_another_user_is_not_followed(self):
        # fs.protected_symlinks=1 (Debian's default): in a sticky world-writable folder, a link of another user's
        # is followed only by that user, root included.
        with open("/proc/sys/fs/protected_symlinks") as f:
            before = f.read().strip()

        def set_protection(value):
            with open("/proc/sys/fs/protected_symlinks", "w") as f:
                f.write(value)
        set_protection("1")
        self.addCleanup(set_protection, before)
        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                for planted_by, refused in ((OTHER, True), (0, False)):
                    with self.subTest(suffix=suffix, mode=mode, planted_by=planted_by):
                        folder = self.fresh()
                        os.mkdir(os.path.join(folder, "real"))
                        real = os.path.join(folder, "real", "tune." + suffix)
                        write_old(real, 0o666)
                        sticky = os.path.join(folder, "sticky")
                        os.mkdir(sticky)
                        os.chmod(sticky, 0o1777)
                        link = os.path.join(sticky, "tune." + suffix)
                        os.symlink(real, link)
                        os.lchown(link, planted_by, planted_by)
                        result = run(SHORT, link, PROGRAM, env)
                        if refused:
                            self.refused_before_the_work(result, f"Cannot create {link} - Permission denied")
                            self.assertEqual(read(real), OLD)
                        else:
                            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                            self.assertTrue(read(real).startswith(MAGIC[suffix]))
                        self.assertEqual(os.readlink(link), real)
                        self.assert_only(os.path.join(folder, "real"), ["tune." + suffix])
                        self.assert_only(sticky, ["tune." + suffix])

    @unittest.skipUnless(IS_ROOT and shutil.which("getfacl") and shutil.which("setfattr"),
                         "keeping an ACL and trusted.* attributes needs root and the acl and attr packages")
    def test_a_replaced_file_keeps_its_acl_and_extended_attributes(self):
        # A 0640 root:users file that nobody may read and the users group may not: it stays so.
        def acl(path):
            return subprocess.run(["getfacl", "-n", "-p", "--omit-header", path], capture_output=True, text=True,
                                  check=True).stdout

        def attributes(path):
            return subprocess.run(["getfattr", "-d", "-m", "-", "--absolute-names", path], capture_output=True,
                                  text=True, check=True).stdout.split()[3:]  # after "# file: PATH"

        def readable_by(path, *user):
            return subprocess.run(["cat", path], preexec_fn=as_user(*user), capture_output=True).returncode == 0

        for suffix in SUFFIXES:
            for mode, env in MODES.items():
                for default_acl in (False, True):
                    with self.subTest(suffix=suffix, mode=mode, default_acl=default_acl):
                        folder = self.fresh()
                        target = os.path.join(folder, "t." + suffix)
                        write_old(target, 0o640)
                        os.chown(target, 0, USERS)
                        subprocess.run(["setfacl", "-m", "u::rw-,u:nobody:r--,g::---,m::r--,o::---", target],
                                       check=True)
                        subprocess.run(["setfattr", "-n", "user.comment", "-v", "a-tune", target], check=True)
                        subprocess.run(["setfattr", "-n", "trusted.x", "-v", "0x00ff", target], check=True)
                        plain = os.path.join(folder, "plain." + suffix)  # one without an ACL
                        write_old(plain, 0o600)
                        if default_acl:  # which a new file gets from its folder, and a replacing one must not keep
                            subprocess.run(["setfacl", "-d", "-m", "u::rw,g::rw,o::r,u:4242:rw", folder], check=True)
                        before = (acl(target), attributes(target), acl(plain), attributes(plain))
                        self.assertTrue(readable_by(target, NOBODY, NOBODY))
                        self.assertFalse(readable_by(target, OTHER, OTHER, (USERS,)))
                        for path in (target, plain):
                            result = run(SHORT, path, PROGRAM, env)
                            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                            self.assertTrue(read(path).startswith(MAGIC[suffix]))
                        self.assertEqual((acl(target), attributes(target), acl(plain), attributes(plain)), before)
                        self.assertIn(f"user:{NOBODY}:r--", before[0])
                        self.assertEqual(len(before[1]), 3, before[1])  # the ACL, user.comment and trusted.x
                        self.assertEqual(stat.S_IMODE(os.stat(target).st_mode), 0o640)
                        self.assertTrue(readable_by(target, NOBODY, NOBODY))
                        self.assertFalse(readable_by(target, OTHER, OTHER, (USERS,)))
                        self.assertFalse(readable_by(plain, OTHER, OTHER))
                        self.assert_only(folder, ["t." + suffix, "plain." + suffix])

    @unittest.skipUnless(IS_ROOT, "the cases of other users need root")
    def test_what_a_rename_cannot_replace_is_refused_before_the_work(self):
        # Each one a file that a shell's > would write into, as the user who runs the program.
        def sticky_file_of_another_user(folder):
            os.chmod(folder, 0o1777)
            os.chmod(os.path.join(folder, "t"), 0o666)
            os.chown(os.path.join(folder, "t"), NOBODY, NOBODY)
            return (OTHER, OTHER, ()), "it is another user's file, in a sticky folder where only its owner may " \
                                       "replace it"

        def a_folder_that_takes_no_new_file(folder):
            os.chmod(os.path.join(folder, "t"), 0o666)
            return (NOBODY, NOBODY, ()), "its folder does not let you make a new file there (Permission denied)"

        def a_group_that_is_not_the_users(folder):
            os.chown(folder, OTHER, OTHER)
            os.chown(os.path.join(folder, "t"), OTHER, USERS)
            return (OTHER, OTHER, ()), "its group users is not one of yours, and a new file would get yours"

        for case in (sticky_file_of_another_user, a_folder_that_takes_no_new_file, a_group_that_is_not_the_users):
            for suffix in SUFFIXES:
                for mode, env in MODES.items():
                    with self.subTest(case=case.__name__, suffix=suffix, mode=mode):
                        folder = self.fresh()
                        name = "t"
                        write_old(os.path.join(folder, name), 0o660)
                        user, why = case(folder)
                        target = os.path.join(folder, "t." + suffix)
                        os.rename(os.path.join(folder, name), target)
                        program = ForOtherUsers.program(self, as_user(*user), folder)
                        shell = subprocess.run(["sh", "-c", 'test -w "$0"', target], preexec_fn=as_user(*user))
                        self.assertEqual(shell.returncode, 0, "a shell's > would write into it")
                        result = run(SHORT, target, program, env, as_user(*user))
                        self.refused_before_the_work(
                            result, f"Cannot write {target} - it cannot be replaced in one step: {why}")
                        self.assertEqual(read(target), OLD)
                        self.assert_only(folder, ["t." + suffix])

    @unittest.skipUnless(shutil.which("strace"), "sending a signal at a system call needs strace")
    def test_signals_while_the_longest_tune_is_written_leave_nothing(self):
        # Written from memory in a tenth of a second: strace sends the signal as the file is written, and once it
        # is complete but not in place.
        self.check_signals_at([(suffix, "unnamed", step, sig) for suffix in ("mid", "svg", "txt", "csv")
                               for step in ("writing", "complete")
                               for sig in (signal.SIGKILL, signal.SIGQUIT, signal.SIGUSR1)], LONGEST)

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
                        result = run(SHORT, target, PROGRAM, env)
                        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                        self.assertTrue(read(target).startswith(MAGIC[suffix]))
                        self.assert_only(folder, [name])
        result = run(SHORT, os.path.join(self.dir, "n" * 253 + ".mid"))
        self.assertEqual(result.returncode, 1)
        self.assertIn("File name too long", result.stderr)

    def test_a_target_the_user_cannot_write_is_refused_and_kept(self):
        # Root may write any file, as a shell's redirection would: the case runs as nobody.
        user = as_nobody if IS_ROOT else None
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
                    program = ForOtherUsers.program(self, user, folder) if IS_ROOT else PROGRAM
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
                        result = run(SHORT, target, PROGRAM, env)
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
                        result = run(SHORT, target, PROGRAM, env, lambda: os.umask(umask))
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
                    result = run(SHORT, link, PROGRAM, env)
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
        result = run(SHORT, target)
        self.assertEqual(result.returncode, 0)
        self.assertIn(f"plinkotone: {target} has 1 other hard link, which will keep the old content\n",
                      result.stderr)
        self.assertTrue(read(target).startswith(b"MThd"))
        self.assertEqual(read(os.path.join(folder, "other")), OLD)

    @unittest.skipUnless(AUDIO and shutil.which("setfattr"), "a render's length and the attr package are needed")
    def test_what_the_owner_changes_during_the_render_is_what_the_new_file_gets(self):
        # A render of a few tenths of a second: the owner's changes come once it has written a megabyte.
        tune = ["C 4E 4G 4" * 160, "480"]
        group = next((g for g in os.getgroups() if g != os.getgid()), USERS if IS_ROOT else os.getgid())
        for mode, env in MODES.items():
            with self.subTest(mode=mode):
                folder = self.fresh()
                target = os.path.join(folder, "t.wav")
                write_old(target, 0o644)
                os.setxattr(target, "user.before", b"1")
                process = subprocess.Popen([PROGRAM, *tune], stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                           text=True, env=environment(env, {"PLINKOTONE_OUTPUT": target}))
                while not any(size >= 1 << 20 for _, size in open_files_in(process.pid, folder)):
                    self.assertIsNone(process.poll(), "the render ended before the owner's changes")
                    time.sleep(0.005)
                # Stopped while the owner changes the file, so that the changes come before the end however
                # busy the machine is.
                process.send_signal(signal.SIGSTOP)
                os.chmod(target, 0o600)
                os.chown(target, -1, group)
                os.removexattr(target, "user.before")
                os.setxattr(target, "user.during", b"2")
                process.send_signal(signal.SIGCONT)
                out, err = process.communicate(timeout=120)
                self.assertEqual(process.returncode, 0, out + err)
                after = os.stat(target)
                self.assertEqual((stat.S_IMODE(after.st_mode), after.st_gid), (0o600, group))
                self.assertEqual([name for name in os.listxattr(target) if name.startswith("user.")], ["user.during"])
                self.assertTrue(read(target).startswith(b"RIFF"))
                self.assert_only(folder, ["t.wav"])

    def test_each_message_names_the_true_reason(self):
        # Links to what no file can replace, and a short link in a folder whose path is longer than PATH_MAX, run
        # from there as a shell would be; each beside what a shell's > does.
        folder = self.fresh()
        os.mkfifo(os.path.join(folder, "fifo"))
        listening = __import__("socket").socket(__import__("socket").AF_UNIX)
        self.addCleanup(listening.close)
        listening.bind(os.path.join(folder, "socket"))
        held = os.open(os.path.join(folder, "deleted"), os.O_WRONLY | os.O_CREAT, 0o644)
        self.addCleanup(os.close, held)
        os.unlink(os.path.join(folder, "deleted"))
        # Made through descriptors: its path is too long for any call.
        deep = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        for _ in range(18):
            os.mkdir("d" * 250, dir_fd=deep)
            inner = os.open("d" * 250, os.O_RDONLY | os.O_DIRECTORY, dir_fd=deep)
            os.close(deep)
            deep = inner
        self.addCleanup(os.close, deep)
        with open("real.mid", "wb", opener=lambda name, flags: os.open(name, flags, 0o644, dir_fd=deep)) as f:
            f.write(OLD)
        for name, points_to in (("fifo.mid", "fifo"), ("socket.mid", "socket"),
                                ("deleted.mid", f"/proc/{os.getpid()}/fd/{held}")):
            os.symlink(points_to, os.path.join(folder, name))
        os.symlink("real.mid", "short.mid", dir_fd=deep)
        top = os.open(folder, os.O_RDONLY | os.O_DIRECTORY)
        self.addCleanup(os.close, top)
        # (where, the name given, whether a shell's > writes, the program's message or None for a whole file)
        cases = [(top, "fifo.mid", None, "Cannot write fifo.mid - not a regular file"),
                 (top, "socket.mid", False, "Cannot write socket.mid - not a regular file"),
                 (top, "deleted.mid", True, "Cannot write deleted.mid - it cannot be replaced in one step: the file "
                                            "that it links to has been deleted"),
                 (deep, "short.mid", True, None)]
        for where, name, shell_writes, message in cases:
            with self.subTest(name=name):
                def there():
                    os.fchdir(where)
                if shell_writes is not None:  # a FIFO's open would wait for a reader
                    shell = subprocess.run(["sh", "-c", ': > "$0"', name], preexec_fn=there, pass_fds=(where,),
                                           capture_output=True)
                    self.assertEqual(shell.returncode == 0, shell_writes, shell.stderr)
                result = subprocess.run([PROGRAM, *SHORT], preexec_fn=there, pass_fds=(where,), capture_output=True,
                                        text=True, timeout=60, env=environment({"PLINKOTONE_OUTPUT": name}))
                if message is None:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    real = os.open("real.mid", os.O_RDONLY, dir_fd=where)
                    self.assertEqual(os.read(real, 4), b"MThd")
                    os.close(real)
                    self.assertEqual(sorted(os.listdir(where)), ["real.mid", "short.mid"])
                else:
                    self.refused_before_the_work(result, message)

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


def loop_mount(test, image, folder):
    """Mounts an image on a loop device; a machine that gives none (a container without /dev/loop*) skips."""
    mounted = subprocess.run(["mount", "-o", "loop", image, folder], capture_output=True, text=True)
    if mounted.returncode != 0:
        test.skipTest(f"no loop device to mount a file system on: {mounted.stderr.strip()}")


THREE = ["C 4D 4E 4", "3"]  # chords would add nothing here: the encoders' ends are what is tested


def traced_file_calls(args, target, env=None, calls="write,pwrite64,fsync,openat", naming=False):
    """[(system call, which of the main thread's calls of it)] of the calls on the output file's descriptor from
    the console's "Closing" line on (the encoder's last pages, the header's rewrite, the sync), in a run without
    faults; with naming, also the calls that name the file and sync its folder."""
    trace = target + ".trace"
    subprocess.run(["strace", "-qq", "-s", "32", "-e", f"trace={calls}", "-o", trace, PROGRAM, *args],
                   env=environment(env, UNDER_PTRACE, {"PLINKOTONE_OUTPUT": target}), capture_output=True,
                   timeout=300, check=True)
    found, counts, fd, closing = [], {}, None, False
    with open(trace) as f:
        for line in f:
            name = re.match(r"(\w+)\((\d+)?", line)
            if not name:
                continue
            counts[name[1]] = counts.get(name[1], 0) + 1
            if fd is None and re.match(r'openat\(.*(O_TMPFILE|"\.plinkotone-).* = \d+$', line.strip()):
                fd = line.strip().rsplit(" = ", 1)[1]
            closing = closing or line.startswith('write(1, "Closing MIDI Device')
            if closing and (name[2] == fd or naming and name[1] in ("linkat", "renameat", "renameat2", "fsync")):
                found.append((name[1], counts[name[1]]))
    os.remove(trace)
    return found


@unittest.skipUnless(AUDIO, "this build renders no audio files")
class EveryByteAccountedFor(unittest.TestCase):
    """Status 0 only for the whole file: a file-size limit anywhere in it, a full file system, EIO at each write of
    the end. Each failing case must end with 1, the system's reason, and the old file as it was."""

    def setUp(self):
        self.scratch = tempfile.TemporaryDirectory()
        self.addCleanup(self.scratch.cleanup)  # after the unmounts, which come later and so run first
        self.dir = self.scratch.name
        self.whole = {}
        for suffix in AUDIO:
            self.whole[suffix] = os.path.join(self.dir, "whole." + suffix)
            self.assertEqual(run(THREE, self.whole[suffix]).returncode, 0)

    def failed_and_kept(self, result, target, reason):
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"Cannot write {target} - {reason}", result.stdout + result.stderr)
        self.assertEqual(read(target), OLD)
        self.assertEqual(os.listdir(os.path.dirname(target)), [os.path.basename(target)])

    def limited(self, suffix, limit):
        folder = tempfile.mkdtemp(dir=self.dir)
        target = os.path.join(folder, "t." + suffix)
        write_old(target)
        return target, run(THREE, target, PROGRAM, None, limit_file_size(limit, signal.SIG_DFL))

    def sweep(self, limits):
        cases = [(suffix, limit) for suffix in AUDIO for limit in limits(os.path.getsize(self.whole[suffix]))]
        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
            results = list(pool.map(lambda case: self.limited(*case), cases))
        for (suffix, limit), (target, result) in zip(cases, results):
            with self.subTest(suffix=suffix, limit=limit):
                size = os.path.getsize(self.whole[suffix])
                if limit >= size:
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertEqual(read(target), read(self.whole[suffix]))
                else:
                    self.failed_and_kept(result, target, "File too large")
            shutil.rmtree(os.path.dirname(target))

    def test_file_size_limits_where_the_encoders_end(self):
        # The last pages and the header's rewrite come at the close (an .ogg's last 2 kB, a .flac's last bytes).
        self.sweep(lambda size: sorted({1, 44, size // 2, *range(size - 6, size + 1),
                                        *range(size - 2304, size - 6, 512)}))

    def test_file_size_limits_sweep(self):
        # With the replays (0.05 s a run, 470 runs, 23 s on 2 cores): every byte of the headers, every 29th of the
        # last 2.5 kB (an .ogg's last pages), every 8009th elsewhere.
        self.sweep(lambda size: sorted({*range(1, 49), *range(49, size - 2560, 8009),
                                        *range(size - 2560, size + 1, 29), size - 1, size}))

    def mount_with_room(self, kind, room):
        """A fresh file system of `kind` where about `room` bytes are free."""
        mounted = tempfile.mkdtemp(dir=self.dir)
        if kind == "tmpfs":
            subprocess.run(["mount", "-t", "tmpfs", "-o", f"size={room}", "tmpfs", mounted], check=True)
            self.addCleanup(subprocess.run, ["umount", mounted], check=True)
            return mounted
        image = mounted + ".img"
        with open(image, "wb") as f:
            f.truncate(8 << 20)
        # No blocks kept for root, who runs this: the file system is as full for it as for anyone.
        subprocess.run(["mkfs.ext4", "-q", "-m", "0", image], check=True)
        loop_mount(self, image, mounted)
        self.addCleanup(subprocess.run, ["umount", mounted], check=True)
        free = os.statvfs(mounted)
        with open(os.path.join(mounted, "filler"), "wb") as f:
            f.write(bytes(max(0, free.f_bavail * free.f_bsize - room)))
            os.fsync(f.fileno())
        return mounted

    @unittest.skipUnless(IS_ROOT and shutil.which("mkfs.ext4"), "mounting small file systems needs root")
    def test_a_full_file_system(self):
        tunes = [["C 4D 4E 4F 4G 4A 4B 4C 5D 5E 5F 5G 5"[:3 * n], str(n)] for n in range(5, 10)]
        for kind in ("tmpfs", "ext4"):
            for suffix in AUDIO:
                with self.subTest(kind=kind, suffix=suffix):
                    wholes = [os.path.join(self.dir, f"{len(tune[0]) // 3}." + suffix) for tune in tunes]
                    for tune, whole in zip(tunes, wholes):
                        if not os.path.exists(whole):
                            self.assertEqual(run(tune, whole).returncode, 0)
                    # Room for the middle one's file beside the old one, in pages of 4 kB.
                    pages = (os.path.getsize(wholes[len(wholes) // 2]) + 4095) // 4096 + 1
                    mounted = self.mount_with_room(kind, pages * 4096)
                    target = os.path.join(mounted, "t." + suffix)
                    outcomes = set()
                    for tune, whole in zip(tunes, wholes):
                        write_old(target)
                        result = run(tune, target)
                        outcomes.add(result.returncode)
                        if result.returncode == 0:
                            self.assertEqual(read(target), read(whole))
                        else:
                            self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                            self.assertIn(f"Cannot write {target} - No space left on device", result.stderr)
                            self.assertEqual(read(target), OLD)
                        self.assertEqual(sorted(set(os.listdir(mounted)) - {"lost+found", "filler"}), ["t." + suffix])
                    self.assertEqual(outcomes, {0, 1})

    def inject_eio(self, pick):
        for suffix in AUDIO:
            folder = tempfile.mkdtemp(dir=self.dir)
            target = os.path.join(folder, "t." + suffix)
            write_old(target)
            calls = traced_file_calls(THREE, target)
            self.assertEqual(calls[-1][0], "fsync")
            for call, when in pick(calls):
                with self.subTest(suffix=suffix, call=call, when=when):
                    write_old(target)
                    # --seccomp-bpf (which needs -f) stops the program only at the call named: an error, unlike a
                    # signal, is injected so, in a fraction of the time.
                    result = subprocess.run(["strace", "-f", "--seccomp-bpf", "-o", "/dev/null", "-e", f"trace={call}",
                                             f"--inject={call}:error=EIO:when={when}", PROGRAM, *THREE],
                                            env=environment(UNDER_PTRACE, {"PLINKOTONE_OUTPUT": target}),
                                            capture_output=True, text=True, timeout=300, check=False)
                    self.failed_and_kept(result, target, "Input/output error")

    @unittest.skipUnless(shutil.which("strace"), "injecting EIO at a system call needs strace")
    def test_eio_at_each_write_of_the_close(self):
        # The last pages, the header's rewrite (a .wav's, a .flac's STREAMINFO), the sync.
        self.inject_eio(lambda calls: calls[-5:])

    @unittest.skipUnless(shutil.which("strace"), "injecting EIO at a system call needs strace")
    def test_eio_sweep_over_every_write_of_the_end(self):
        # With the replays: every write from the "Closing" line on, the release tail's included.
        self.inject_eio(lambda calls: calls)

    def test_two_renders_are_the_same_bytes(self):
        for suffix in AUDIO:
            with self.subTest(suffix=suffix):
                again = os.path.join(self.dir, "again." + suffix)
                self.assertEqual(run(THREE, again).returncode, 0)
                self.assertEqual(read(again), read(self.whole[suffix]))


def put_sysctl(name, value):
    with open(f"/proc/sys/fs/{name}", "w") as f:
        f.write(str(value))


def sysctls(test, names):
    """The machine's fs.NAME values come back at the test's end, whatever the test set."""
    for name in names:
        with open(f"/proc/sys/fs/{name}") as f:
            test.addCleanup(put_sysctl, name, f.read().strip())


def planted(folder, name, uid=OTHER, mode=0o666):
    target = os.path.join(folder, name)
    write_old(target, mode)
    os.chown(target, uid, uid)
    return target


def sticky(folder, mode):
    os.chmod(folder, mode)
    return folder


def link_to_folder_in_sticky(folder):
    os.mkdir(os.path.join(folder, "real"))
    os.mkdir(os.path.join(folder, "sticky"), 0o1777)
    os.chmod(os.path.join(folder, "sticky"), 0o1777)
    os.symlink("../real", os.path.join(folder, "sticky", "link"))
    os.lchown(os.path.join(folder, "sticky", "link"), OTHER, OTHER)
    return os.path.join(folder, "sticky", "link", "t.mid")


def link_in_sticky(folder):
    write_old(os.path.join(folder, "real.mid"))
    os.mkdir(os.path.join(folder, "sticky"))
    os.chmod(os.path.join(folder, "sticky"), 0o1777)
    os.symlink("../real.mid", os.path.join(folder, "sticky", "t.mid"))
    os.lchown(os.path.join(folder, "sticky", "t.mid"), OTHER, OTHER)
    return os.path.join(folder, "sticky", "t.mid")


def chattr(flag, path):
    subprocess.run(["chattr", "+" + flag, path], check=True)
    return path


def old_file(folder, name="t.mid"):
    target = os.path.join(folder, name)
    write_old(target)
    return target


@unittest.skipUnless(IS_ROOT and shutil.which("mkfs.ext4") and shutil.which("chattr"),
                     "a loop-mounted ext4 and its flags need root, e2fsprogs and a loop device")
class TheKernelsRulesFirst(unittest.TestCase):
    """Each case made twice on a real ext4: a shell's > meets one, the program the other. Where the shell is
    refused, the program is refused with the same reason before the work; where the shell writes but a
    replacement in one step cannot be made, the program says why, before the work; else it writes."""
    NOT_IN_ONE_STEP = "it cannot be replaced in one step: "
    # (case, {sysctl: value}, make(folder) -> target, the program's refusal after "Cannot write|create T - ", or None)
    CASES = [
        ("append-only target", {}, lambda d: chattr("a", old_file(d)), "Operation not permitted"),
        ("immutable target", {}, lambda d: chattr("i", old_file(d)), "Operation not permitted"),
        ("append-only folder, replaced", {}, lambda d: (old_file(d), chattr("a", d))[0], NOT_IN_ONE_STEP + "its folder is append-only (Operation not permitted)"),
        ("append-only folder, new", {}, lambda d: os.path.join(chattr("a", d), "t.mid"), None),
        ("immutable folder, replaced", {}, lambda d: (old_file(d), chattr("i", d))[0],
         NOT_IN_ONE_STEP + "its folder is immutable (Operation not permitted)"),
        ("immutable folder, new", {}, lambda d: os.path.join(chattr("i", d), "t.mid"), "Operation not permitted"),
        ("protected_regular=1, 1777", {"protected_regular": 1}, lambda d: planted(sticky(d, 0o1777), "t.mid"),
         "Permission denied"),
        ("protected_regular=2, 1777", {"protected_regular": 2}, lambda d: planted(sticky(d, 0o1777), "t.mid"),
         "Permission denied"),
        ("protected_regular=1, 1770", {"protected_regular": 1}, lambda d: planted(sticky(d, 0o1770), "t.mid"), None),
        ("protected_regular=2, 1770", {"protected_regular": 2}, lambda d: planted(sticky(d, 0o1770), "t.mid"),
         "Permission denied"),
        ("protected_regular=0, 1777", {"protected_regular": 0}, lambda d: planted(sticky(d, 0o1777), "t.mid"), None),
        ("protected_symlinks=1, a link mid-path", {"protected_symlinks": 1}, link_to_folder_in_sticky, None),
        ("protected_symlinks=1, the last component", {"protected_symlinks": 1}, link_in_sticky, "Permission denied"),
    ]

    def setUp(self):
        scratch = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, scratch)
        image, self.dir = os.path.join(scratch, "ext4.img"), os.path.join(scratch, "mounted")
        os.mkdir(self.dir)
        with open(image, "wb") as f:
            f.truncate(16 << 20)
        subprocess.run(["mkfs.ext4", "-q", image], check=True)
        loop_mount(self, image, self.dir)
        self.addCleanup(subprocess.run, ["umount", self.dir], check=True)
        self.addCleanup(subprocess.run, ["chattr", "-R", "-a", "-i", self.dir], capture_output=True)

    def test_a_table_of_what_a_shell_meets(self):
        sysctls(self, ("protected_regular", "protected_symlinks"))
        for case, settings, make, refusal in self.CASES:
            with self.subTest(case=case):
                for name in ("protected_regular", "protected_symlinks"):
                    put_sysctl(name, settings.get(name, 0))
                shell_target = make(tempfile.mkdtemp(dir=self.dir))
                shell = subprocess.run(["sh", "-c", ': > "$0"', shell_target], capture_output=True, text=True)
                target = make(tempfile.mkdtemp(dir=self.dir))
                before = read(target) if os.path.exists(target) else None
                result = run(SHORT, target)
                if refusal is None:
                    self.assertEqual(shell.returncode, 0, shell.stderr)
                    self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
                    self.assertTrue(read(target).startswith(b"MThd"))
                    continue
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertNotIn("Playing MIDI Sequence", result.stdout)
                self.assertRegex(result.stderr, rf"plinkotone: Cannot (write|create) {re.escape(target)} - "
                                                rf"{re.escape(refusal)}\n")
                if refusal.startswith(self.NOT_IN_ONE_STEP):
                    self.assertEqual(shell.returncode, 0, "a shell's > writes into it")
                else:
                    self.assertNotEqual(shell.returncode, 0)
                    self.assertTrue(shell.stderr.strip().endswith(refusal), shell.stderr)
                self.assertEqual(read(target) if os.path.exists(target) else None, before)

    def test_a_target_mounted_over(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        target, other = old_file(folder), old_file(folder, "other")
        subprocess.run(["mount", "--bind", other, target], check=True)
        self.addCleanup(subprocess.run, ["umount", target], check=True)
        result = run(SHORT, target)
        self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
        self.assertIn(f"plinkotone: Cannot write {target} - {self.NOT_IN_ONE_STEP}something is mounted at its name "
                      "(Device or resource busy)\n", result.stderr)
        self.assertNotIn("Playing MIDI Sequence", result.stdout)
        self.assertEqual(subprocess.run(["sh", "-c", ': > "$0"', target]).returncode, 0, "a shell's > writes")

    @unittest.skipUnless(AUDIO, "this build renders no audio files")
    def test_what_is_no_soundfont_is_said_in_its_words(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        os.mkfifo(os.path.join(folder, "fifo.sf2"))
        cases = [(os.path.join(folder, "fifo.sf2"), "not a regular file"), (folder, "not a regular file"),
                 ("/dev/zero", "not a regular file"), (os.path.join(folder, "gone.sf2"), None)]
        for soundfont, reason in cases:
            with self.subTest(soundfont=soundfont):
                target = old_file(folder, "t.wav")
                result = run(SHORT, target, PROGRAM, {"PLINKOTONE_SOUNDFONT": soundfont})
                self.assertNotEqual(result.returncode, 0)
                if reason is None:
                    self.assertIn(f"no SoundFont at {soundfont}", result.stderr)
                else:
                    self.assertIn(f"plinkotone: Cannot use {soundfont} - {reason}\n", result.stderr)
                self.assertEqual(read(target), OLD)

    @unittest.skipUnless(AUDIO and shutil.which("strace"), "injecting EIO at a read needs strace")
    def test_a_soundfont_read_error_is_named(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        soundfont = os.path.realpath("/usr/share/sounds/sf2/default-GM.sf2")
        target = old_file(folder, "t.wav")
        result = subprocess.run(["strace", "-o", "/dev/null", "-P", soundfont, "-e", "trace=read",
                                 "--inject=read:error=EIO:when=1", PROGRAM, *SHORT],
                                env=environment(UNDER_PTRACE, {"PLINKOTONE_OUTPUT": target,
                                                               "PLINKOTONE_SOUNDFONT": soundfont}),
                                capture_output=True, text=True, timeout=300, check=False)
        self.assertIn(f"plinkotone: Cannot use {soundfont} - Input/output error\n", result.stderr)
        self.assertEqual(read(target), OLD)

    @unittest.skipUnless(AUDIO and shutil.which("strace"), "tracing the SoundFont's opening needs strace")
    def test_the_soundfont_is_opened_only_once_the_target_is_checked(self):
        folder = tempfile.mkdtemp(dir=self.dir)
        target = chattr("a", old_file(folder, "t.wav"))
        soundfont = os.path.realpath("/usr/share/sounds/sf2/default-GM.sf2")
        trace = os.path.join(folder, "..", "trace")
        result = subprocess.run(["strace", "-o", trace, "-P", soundfont, PROGRAM, *SHORT],
                                env=environment(UNDER_PTRACE, {"PLINKOTONE_OUTPUT": target,
                                                               "PLINKOTONE_SOUNDFONT": soundfont}),
                                capture_output=True, text=True, timeout=300, check=False)
        self.assertEqual(result.returncode, 1, result.stderr)
        self.assertIn("Operation not permitted", result.stderr)
        self.assertEqual(read(trace), b"+++ exited with 1 +++\n")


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

    @unittest.skipUnless(shutil.which("setfattr"), "setting an extended attribute needs the attr package")
    def test_attributes_that_cannot_be_copied_refuse_the_run_and_keep_the_file(self):
        # A file system whose attributes can be read but not set (bindfs --xattr-ro over the same folder).
        underneath = os.path.join(self.scratch.name, "underneath")
        read_only = os.path.join(self.scratch.name, "read-only-attributes")
        os.mkdir(read_only)
        subprocess.run(["bindfs", "--xattr-ro", underneath, read_only], check=True)
        self.addCleanup(subprocess.run, ["umount", read_only], check=True)
        for suffix in SUFFIXES:
            with self.subTest(suffix=suffix):
                folder = tempfile.mkdtemp(dir=underneath)
                write_old(os.path.join(folder, "t." + suffix))
                subprocess.run(["setfattr", "-n", "user.comment", "-v", "kept", os.path.join(folder, "t." + suffix)],
                               check=True)
                target = os.path.join(read_only, os.path.basename(folder), "t." + suffix)
                result = run(SHORT, target)
                self.assertEqual(result.returncode, 1, result.stdout + result.stderr)
                self.assertIn("Error opening the default MIDI Out device!\n", result.stdout)
                self.assertIn(f"plinkotone: Cannot write {target} - it cannot be replaced in one step: its extended "
                              "attribute user.comment cannot be copied (Permission denied)\n", result.stderr)
                self.assertEqual(read(target), OLD)
                self.assertEqual(os.getxattr(target, "user.comment"), b"kept")
                self.assertEqual(os.listdir(folder), ["t." + suffix])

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


@unittest.skipUnless(shutil.which("strace"), "sending SIGKILL at a system call needs strace")
class NothingNamedOutlivesTheProgram(unittest.TestCase):
    def test_a_kill_signal_at_each_call_of_the_end_then_another_run(self):
        # SIGKILL where the program can do nothing more, at each call from the "Closing" line on; then another run
        # in that folder, which removes what the killed one left. The .wav's release tail: its last writes.
        scratch = tempfile.TemporaryDirectory()
        self.addCleanup(scratch.cleanup)
        cases = []
        for suffix in ("mid",) + AUDIO[:1]:
            for mode, env in MODES.items():
                for replaces in (False, True):
                    folder = tempfile.mkdtemp(dir=scratch.name)
                    target = os.path.join(folder, "t." + suffix)
                    if replaces:
                        write_old(target)
                    calls = traced_file_calls(SHORT, target, env, "write,pwrite64,fsync,openat,linkat,renameat,"
                                              "renameat2", naming=True)
                    writes = [at for at, (call, _) in enumerate(calls) if call in ("write", "pwrite64")]
                    cases += [(suffix, mode, replaces, *call) for at, call in enumerate(calls)
                              if at not in writes[:-3]]

        def kill_at(suffix, mode, replaces, call, when):
            folder = tempfile.mkdtemp(dir=scratch.name)
            target = os.path.join(folder, "t." + suffix)
            if replaces:
                write_old(target)
            killed = subprocess.run(["strace", "-o", "/dev/null", "-e", f"trace={call}",
                                     f"--inject={call}:signal=KILL:when={when}", PROGRAM, *SHORT],
                                    env=environment(MODES[mode], UNDER_PTRACE, {"PLINKOTONE_OUTPUT": target}),
                                    capture_output=True, text=True, timeout=300, check=False)
            left = sorted(os.listdir(folder))
            again = run(SHORT, os.path.join(folder, "next.mid"), PROGRAM, MODES[mode])
            return folder, killed, left, again

        with concurrent.futures.ThreadPoolExecutor(max_workers=min(4, os.cpu_count() or 1)) as pool:
            runs = list(pool.map(lambda case: kill_at(*case), cases))
        for (suffix, mode, replaces, call, when), (folder, killed, left, again) in zip(cases, runs):
            with self.subTest(suffix=suffix, mode=mode, replaces=replaces, call=call, when=when, left=left):
                self.assertEqual(killed.returncode, -signal.SIGKILL, killed.stderr)
                self.assertEqual(again.returncode, 0, again.stdout + again.stderr)
                target = os.path.join(folder, "t." + suffix)
                # The old file or the whole new one, and nothing else once another run has been there.
                self.assertEqual(sorted(os.listdir(folder)), sorted(["t." + suffix, "next.mid"]) if replaces or
                                 os.path.exists(target) else ["next.mid"])
                if os.path.exists(target) and read(target) != OLD:
                    self.assertTrue(read(target).startswith(MAGIC[suffix]))
        # The moments where a killed run leaves a temporary are among those swept.
        self.assertTrue(any(name.startswith(".plinkotone-") for _, _, left, _ in runs for name in left))


def load_tests(loader, tests, pattern):
    if PART is None:
        return tests
    chosen = unittest.TestSuite()

    def walk(suite):
        for test in suite:
            if isinstance(test, unittest.TestSuite):
                walk(test)
            elif any(word in test.id().rsplit(".", 1)[-1] for word in ("signal", "sweep")) == (PART == "signals"):
                chosen.addTest(test)

    walk(tests)
    return chosen


if __name__ == "__main__":
    unittest.main(verbosity=2)
