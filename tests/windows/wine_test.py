"""The Windows program, cross-built with MinGW-w64 and run under Wine, from
the build and from the zip that CPack makes of it.

    wine_test.py SOURCE_DIR WORK_DIR WINDOWS_BUILD LINUX_PROGRAM

WINDOWS_BUILD is the cross-build that the test windows_cross_build makes
(cmake --preset windows -B WINDOWS_BUILD), shared with the VM's Windows test.
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest
import zipfile

LINUX_PROGRAM = sys.argv.pop(4)
BUILD = sys.argv.pop(3)
WORK = sys.argv.pop(2)
SOURCE = sys.argv.pop(1)
EXE = os.path.join(BUILD, "app", "plinkotone.exe")
USAGE = ("Correct Usage: Plinkotone [noteString] [noOfNotes]?[tempoFactor]\r\n"
         "noteString of the form NPONPONPO...NPO, N-Note (A-G), P-Pitch(' '/'#'), O-Octave(0-9.\r\n)")
RIFF_OUTPUT = ("No Args Supplied, Runing Default Tune...\r\n"
               "Generating MIDI output for 26 notes...Done!\r\n"
               "Playing MIDI Sequence...Complete!\r\n"
               "Closing MIDI Device...Complete!\r\nExiting, Code 0\r\n")
# The zip's documents and the files they are made of (Windows' line ends).
ZIP_DOCUMENTS = {"README.txt": "doc/README-windows.txt", "LICENSE.txt": "LICENSE", "CHANGELOG.txt": "CHANGELOG.md"}
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "winmm.dll", "user32.dll", "advapi32.dll", "ws2_32.dll"}
# The ways on, in cmd's words and then PowerShell's (which runs a program of
# the current folder by its path only).
WAYS_ON = ["plinkotone: To write the tune to a file instead: set PLINKOTONE_OUTPUT=riff.mid (or riff.svg), "
           "then plinkotone",
           'plinkotone:   in PowerShell: $env:PLINKOTONE_OUTPUT = "riff.mid", then .\\plinkotone',
           "plinkotone: To list the outputs there are: set PLINKOTONE_OUTPUT=list, then plinkotone",
           'plinkotone:   in PowerShell: $env:PLINKOTONE_OUTPUT = "list", then .\\plinkotone']
POINTERS = ["plinkotone: the outputs this machine has: set PLINKOTONE_OUTPUT=list (help: also the settings), "
            "then plinkotone",
            'plinkotone:   in PowerShell: $env:PLINKOTONE_OUTPUT = "list", then .\\plinkotone']
POWERSHELL_HINT = re.compile(r'^plinkotone: +in PowerShell: \$env:PLINKOTONE_OUTPUT = "[^"]*", then \.\\plinkotone$')
# Each case that Wine can show, and words of the row of the documents' exit
# status table that must hold its status.
STATUS_CASES = [
    (["C 4"], None, "nothing to play"),
    ([], "riff.mid", "the tune played"),
    (["C 4", "1"], "no-such-folder\\riff.mid", "could not be written"),
    (["C 4", "1"], "USB Synth", "number or name"),
    (["C 4", "1"], None, "no MIDI output device at all"),
    (["C 4x 4", "2"], "never.mid", "note string was refused"),
]
# Lines that Wine itself writes, not the program: its sound driver's ALSA
# complaints, and Wine 10's Wayland driver finding no XDG_RUNTIME_DIR.
WINE_NOISE = re.compile(r"ALSA lib |error: XDG_RUNTIME_DIR is invalid or not ")


def wine_env():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=os.path.join(WORK, "prefix"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("PLINKOTONE_OUTPUT", None)
    return env


def project_version():
    with open(os.path.join(BUILD, "CMakeCache.txt"), encoding="utf-8") as cache:
        return re.search(r"^CMAKE_PROJECT_VERSION:STATIC=(\S+)$", cache.read(), re.M).group(1)


def status_table(text, heading):
    """The exit status table under HEADING: (statuses, meaning) per row. A row
    starts with its statuses and two spaces or more; its meaning goes on in
    the lines indented deeper than they are."""
    section = text.replace("\r\n", "\n").split("\n" + heading + "\n", 1)[1]
    rows, indent = [], None
    for line in section.split("\n"):
        row = re.match(r"^( +)(\d+(?:, \d+)*)(?: {2,}(.*))?$", line)
        depth = len(line) - len(line.lstrip(" "))
        if row and (indent is None or depth == indent):
            indent = depth
            rows.append(([int(n) for n in row.group(2).split(", ")], row.group(3) or ""))
        elif rows and line.strip() and depth > indent:
            rows[-1] = (rows[-1][0], (rows[-1][1] + " " + line.strip()).strip())
        elif rows and line.strip():
            break
    return rows


def imported_dlls(exe):
    dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", exe], capture_output=True, text=True, check=True)
    return {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump.stdout)}


def linux_riff(directory):
    linux = os.path.join(directory, "linux.mid")
    subprocess.run([LINUX_PROGRAM], env=dict(os.environ, PLINKOTONE_OUTPUT=linux), check=True, capture_output=True)
    with open(linux, "rb") as f:
        return f.read()


def run(args, cwd, output=None, exe=EXE):
    env = wine_env()
    if output is not None:
        env["PLINKOTONE_OUTPUT"] = output
    result = subprocess.run(["wine", exe, *args], cwd=cwd, env=env, capture_output=True, timeout=120, check=False)
    err = "\n".join(l for l in result.stderr.decode(errors="replace").splitlines() if not WINE_NOISE.match(l))
    return result.returncode, result.stdout, err


class WindowsUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        assert os.path.exists(EXE), f"no {EXE}: the test windows_cross_build makes it"
        os.makedirs(WORK, exist_ok=True)
        package = os.path.join(WORK, "package")
        shutil.rmtree(package, ignore_errors=True)
        subprocess.run(["cpack", "-G", "ZIP", "-B", package], cwd=BUILD, check=True, stdout=subprocess.DEVNULL)
        cls.zips = sorted(os.path.join(package, name) for name in os.listdir(package) if name.endswith(".zip"))
        cls.dir = tempfile.mkdtemp()
        run(["first", "run"], cls.dir)  # creates the Wine prefix

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_needs_no_dll_beyond_the_systems(self):
        dlls = imported_dlls(EXE)
        self.assertIn("winmm.dll", dlls)
        self.assertTrue(dlls <= SYSTEM_DLLS, dlls - SYSTEM_DLLS)

    def test_usage_text_in_text_mode(self):
        status, out, err = run(["C 4"], self.dir)
        self.assertEqual(status, 0)
        self.assertEqual(out.decode(), USAGE + "Exiting, Code 0\r\n")
        # The build's program points to the manual that the build made.
        manual = subprocess.run(["winepath", "-w", os.path.join(BUILD, "doc", "plinkotone.txt")], env=wine_env(),
                                capture_output=True, text=True, check=True).stdout.strip()
        self.assertEqual(err.replace("\r", "").splitlines(),
                         ["plinkotone: version " + project_version(), "plinkotone: the manual: " + manual, *POINTERS])

    def test_riff_file_same_as_linux(self):
        status, out, err = run([], self.dir, "riff.mid")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode(), RIFF_OUTPUT)
        with open(os.path.join(self.dir, "riff.mid"), "rb") as f:
            self.assertEqual(f.read(), linux_riff(self.dir))

    def test_zip_holds_the_program_and_its_documents(self):
        version = project_version()
        self.assertEqual([os.path.basename(z) for z in self.zips], [f"plinkotone-{version}-win64.zip"])
        top = f"plinkotone-{version}-win64/"
        with zipfile.ZipFile(self.zips[0]) as z:
            self.assertEqual(sorted(z.namelist()),
                             sorted(top + name for name in ["plinkotone.exe", "plinkotone.txt", *ZIP_DOCUMENTS]))
            for name, source in ZIP_DOCUMENTS.items():
                with open(os.path.join(SOURCE, source), "rb") as f:
                    self.assertEqual(z.read(top + name), f.read().replace(b"\n", b"\r\n"), name)
            manual = z.read(top + "plinkotone.txt").decode()
        # The Windows program's own manual, its version filled in, with
        # Windows' line ends; nothing of Linux's outputs or paths.
        with open(os.path.join(SOURCE, "doc", "plinkotone-windows.txt.in"), encoding="utf-8") as f:
            self.assertEqual(manual, f.read().replace("@PROJECT_VERSION@", version).replace("\n", "\r\n"))
        for section in ("NAME", "SYNOPSIS", "OUTPUTS", "SETTING THE VARIABLE", "EXIT STATUS", "EXAMPLES"):
            self.assertIn("\r\n" + section + "\r\n", manual)
        self.assertRegex(manual, r"\r\nplinkotone %s +PLINKOTONE\(1\)\r\n$" % re.escape(version))
        for text in ("mapper", "set PLINKOTONE_OUTPUT=list\r\n", '$env:PLINKOTONE_OUTPUT = "list"\r\n',
                     ".\\plinkotone\r\n", "%ERRORLEVEL%", "$LASTEXITCODE"):
            self.assertIn(text, manual)
        for text in ("JACK", "ALSA", "/usr", "/dev", "man plinkotone", ".wav", "PLINKOTONE_OUTPUT=list plinkotone"):
            self.assertNotIn(text, manual)

    def test_zip_readme_is_written_for_windows(self):
        # What a Windows user types, in cmd's and PowerShell's syntax, and
        # the manual as shipped; none of the source tree's Linux steps.
        with zipfile.ZipFile(self.zips[0]) as z:
            readme = z.read(f"plinkotone-{project_version()}-win64/README.txt").decode()
        self.assertTrue(readme.startswith("Plinkotone for Windows\r\n"), readme[:200])
        for text in ("set PLINKOTONE_OUTPUT=list\r\n", "set PLINKOTONE_OUTPUT=USB MIDI\r\n",
                     '$env:PLINKOTONE_OUTPUT = "list"\r\n', "plinkotone.txt", "plinkotone.exe"):
            self.assertIn(text, readme)
        for text in ("./play", "apt-get", "PLINKOTONE_OUTPUT=list plinkotone", "man plinkotone",
                     'PLINKOTONE_OUTPUT="'):
            self.assertNotIn(text, readme)
        # In PowerShell the program of the current folder is .\plinkotone.
        self.assertEqual(re.findall(r"^ +(\S*plinkotone)\r$", readme.split("In PowerShell:")[1].split("The values")[0],
                                    re.M), [".\\plinkotone", ".\\plinkotone"])

    def test_statuses_are_what_the_documents_say(self):
        """Each case's status under Wine, in the row of README.txt's and the
        manual's exit status tables that names it."""
        with zipfile.ZipFile(self.zips[0]) as z:
            top = f"plinkotone-{project_version()}-win64/"
            tables = {"README.txt": status_table(z.read(top + "README.txt").decode(), "Exit status"),
                      "plinkotone.txt": status_table(z.read(top + "plinkotone.txt").decode(), "EXIT STATUS")}
        for name, rows in tables.items():
            self.assertEqual(len({tuple(statuses) for statuses, _ in rows}), len(rows), name)
            self.assertGreaterEqual(len(rows), 6, name)
        for args, output, words in STATUS_CASES:
            status, out, err = run(args, self.dir, output)
            with self.subTest(args=args, output=output):
                self.assertIn("Exiting, Code %d\r\n" % status, out.decode())
                for name, rows in tables.items():
                    row = [statuses for statuses, meaning in rows if words in meaning]
                    self.assertEqual(len(row), 1, f"{name}: one row says {words!r}: {rows}")
                    self.assertIn(status, row[0], f"{name}: {words!r} {err}")
                # Every way on in PowerShell's words runs the program by its path.
                for line in err.replace("\r", "").splitlines():
                    if "PowerShell" in line:
                        self.assertRegex(line, POWERSHELL_HINT)

    def test_program_from_the_zip(self):
        with tempfile.TemporaryDirectory() as unpacked:
            with zipfile.ZipFile(self.zips[0]) as z:
                z.extractall(unpacked)
            folder = os.path.join(unpacked, f"plinkotone-{project_version()}-win64")
            exe = os.path.join(folder, "plinkotone.exe")
            self.assertTrue(imported_dlls(exe) <= SYSTEM_DLLS)
            status, out, err = run(["C 4"], folder, exe=exe)
            self.assertEqual((status, out), (0, (USAGE + "Exiting, Code 0\r\n").encode()))
            # The manual as the zip ships it, and every hint in cmd's and PowerShell's words.
            self.assertEqual(err.replace("\r", "").splitlines(),
                             ["plinkotone: version " + project_version(),
                              "plinkotone: the manual: plinkotone.txt, beside plinkotone.exe", *POINTERS])
            status, out, err = run([], folder, "help", exe=exe)
            self.assertEqual(status, 0, err)
            self.assertTrue(err.replace("\r", "").endswith("\nMore: plinkotone.txt, beside plinkotone.exe"), err)
            self.assertNotIn("man plinkotone", err)
            status, out, err = run([], folder, "riff.mid", exe=exe)
            self.assertEqual((status, out.decode()), (0, RIFF_OUTPUT), err)
            with open(os.path.join(folder, "riff.mid"), "rb") as f:
                self.assertEqual(f.read(), linux_riff(unpacked))

    def test_no_device_gives_the_systems_error(self):
        status, out, err = run(["C 4", "1"], self.dir)
        self.assertNotEqual(status, 0)
        lines = out.decode().split("\n")
        self.assertEqual(lines[0], "Generating MIDI output for 1 notes...Done!\r")
        self.assertEqual(lines[1], "Error opening the default MIDI Out device!\r\r")
        text = lines[2]
        self.assertTrue(text.endswith("\r\r"), repr(text))
        text = text[:-2]
        self.assertTrue(0 < len(text) <= 119, repr(text))
        self.assertNotIn("PLINKOTONE_OUTPUT", text, "the system's own words, not ours")
        self.assertEqual(lines[3:], ["Exiting, Code %d\r" % status, ""])
        # Said on standard error as well, in full, the reason first; then how
        # to write a file instead and how to list the outputs, for cmd and
        # for PowerShell.
        said = err.replace("\r", "").splitlines()
        self.assertTrue(said[0].startswith("plinkotone: " + text), said)
        self.assertEqual(said[1:], WAYS_ON)
        print("no device under Wine: status %d, %r" % (status, text))

    def test_list_and_an_unknown_device(self):
        # Wine on the host has no MIDI device: the list says so, and the
        # mapper is not marked as the default's pick.
        status, out, err = run([], self.dir, "list")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode(), "No Args Supplied, Runing Default Tune...\r\n"
                                       "Generating MIDI output for 26 notes...Done!\r\nExiting, Code 0\r\n")
        listed = err.replace("\r", "")
        self.assertIn("\n    mapper  the MIDI mapper: the system's default MIDI output\n", listed)
        self.assertIn("no MIDI output device", listed)
        self.assertIn("tune.mid", listed)
        self.assertNotIn("tune.wav", listed)
        status, out, err = run(["C 4", "1"], self.dir, "USB Synth")
        self.assertEqual(status, 2, err)
        self.assertIn('No MIDI output device matches "USB Synth". Devices: none.\r\r\n', out.decode())
        self.assertEqual(err.replace("\r", ""), 'plinkotone: No MIDI output device matches "USB Synth". Devices:\n'
                                                "plinkotone:   none\n"
                                                "plinkotone: For the MIDI mapper: set PLINKOTONE_OUTPUT=mapper "
                                                "(or clear it), then plinkotone\n"
                                                'plinkotone:   in PowerShell: $env:PLINKOTONE_OUTPUT = "mapper", '
                                                "then .\\plinkotone")

    def test_a_value_in_double_quotes_is_taken_without_them(self):
        # As cmd's `set PLINKOTONE_OUTPUT="USB Synth"` keeps them.
        status, out, err = run(["C 4", "1"], self.dir, '"USB Synth"')
        self.assertEqual(status, 2, err)
        self.assertIn('No MIDI output device matches "USB Synth". Devices: none.\r\r\n', out.decode())
        status, out, err = run([], self.dir, '"quoted riff.mid"')
        self.assertEqual((status, out.decode()), (0, RIFF_OUTPUT), err)
        with open(os.path.join(self.dir, "quoted riff.mid"), "rb") as f:
            self.assertEqual(f.read(), linux_riff(self.dir))

    def test_rejected_note_string(self):
        status, out, err = run(["C 4x 4", "2"], self.dir, "never.mid")
        self.assertEqual(status, 100)
        self.assertEqual(out.decode(), "Exiting, Code 100\r\n")
        self.assertIn("token 2 (columns 4-6) \"x 4\": 'x' is not a note letter", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "never.mid")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
