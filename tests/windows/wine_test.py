"""The Windows program, cross-built with MinGW-w64 and run under Wine.

    wine_test.py SOURCE_DIR WORK_DIR LINUX_PROGRAM
"""
import os
import re
import shutil
import subprocess
import sys
import tempfile
import unittest

LINUX_PROGRAM = sys.argv.pop(3)
WORK = sys.argv.pop(2)
SOURCE = sys.argv.pop(1)
BUILD = os.path.join(WORK, "build")
EXE = os.path.join(BUILD, "app", "plinkotone.exe")
USAGE = ("Correct Usage: Plinkotone [noteString] [noOfNotes]?[tempoFactor]\r\n"
         "noteString of the form NPONPONPO...NPO, N-Note (A-G), P-Pitch(' '/'#'), O-Octave(0-9.\r\n)")
SYSTEM_DLLS = {"kernel32.dll", "msvcrt.dll", "winmm.dll", "user32.dll", "advapi32.dll", "ws2_32.dll"}


def wine_env():
    env = {k: v for k, v in os.environ.items() if k not in ("DISPLAY", "WAYLAND_DISPLAY")}
    env.update(WINEPREFIX=os.path.join(WORK, "prefix"), WINEDEBUG="-all", WINEDLLOVERRIDES="mscoree,mshtml=")
    env.pop("PLINKOTONE_OUTPUT", None)
    return env


def run(args, cwd, output=None):
    env = wine_env()
    if output is not None:
        env["PLINKOTONE_OUTPUT"] = output
    result = subprocess.run(["wine", EXE, *args], cwd=cwd, env=env, capture_output=True, timeout=120, check=False)
    # Wine's own sound driver may log ALSA's complaints; they are not the program's.
    err = "\n".join(l for l in result.stderr.decode(errors="replace").splitlines() if not l.startswith("ALSA lib"))
    return result.returncode, result.stdout, err


class WindowsUnderWine(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        subprocess.run(["cmake", "-S", SOURCE, "-B", BUILD, "-DCMAKE_BUILD_TYPE=Release", "-DPLINKOTONE_WERROR=ON",
                        "-DCMAKE_TOOLCHAIN_FILE=" + os.path.join(SOURCE, "cmake", "mingw-w64-x86_64.cmake")],
                       check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", BUILD, "-j", str(os.cpu_count() or 2)], check=True,
                       stdout=subprocess.DEVNULL)
        cls.dir = tempfile.mkdtemp()
        run(["first", "run"], cls.dir)  # creates the Wine prefix

    @classmethod
    def tearDownClass(cls):
        shutil.rmtree(cls.dir, ignore_errors=True)

    def test_needs_no_dll_beyond_the_systems(self):
        dump = subprocess.run(["x86_64-w64-mingw32-objdump", "-p", EXE], capture_output=True, text=True, check=True)
        dlls = {name.lower() for name in re.findall(r"DLL Name: (\S+)", dump.stdout)}
        self.assertIn("winmm.dll", dlls)
        self.assertTrue(dlls <= SYSTEM_DLLS, dlls - SYSTEM_DLLS)

    def test_usage_text_in_text_mode(self):
        status, out, _ = run(["C 4"], self.dir)
        self.assertEqual(status, 0)
        self.assertEqual(out.decode(), USAGE + "Exiting, Code 0\r\n")

    def test_riff_file_same_as_linux(self):
        status, out, err = run([], self.dir, "riff.mid")
        self.assertEqual(status, 0, err)
        self.assertEqual(out.decode(), "No Args Supplied, Runing Default Tune...\r\n"
                                       "Generating MIDI output for 26 notes...Done!\r\n"
                                       "Playing MIDI Sequence...Complete!\r\n"
                                       "Closing MIDI Device...Complete!\r\nExiting, Code 0\r\n")
        linux = os.path.join(self.dir, "linux.mid")
        subprocess.run([LINUX_PROGRAM], env=dict(os.environ, PLINKOTONE_OUTPUT=linux), check=True,
                       capture_output=True)
        with open(os.path.join(self.dir, "riff.mid"), "rb") as a, open(linux, "rb") as b:
            self.assertEqual(a.read(), b.read())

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
        # Said on standard error as well, in full.
        self.assertIn("plinkotone: " + text, err)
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
                                                "plinkotone: PLINKOTONE_OUTPUT=mapper (or unset) is the MIDI mapper")

    def test_rejected_note_string(self):
        status, out, err = run(["C 4x 4", "2"], self.dir, "never.mid")
        self.assertEqual(status, 100)
        self.assertEqual(out.decode(), "Exiting, Code 100\r\n")
        self.assertIn("token 2 (columns 4-6) \"x 4\": 'x' is not a note letter", err)
        self.assertFalse(os.path.exists(os.path.join(self.dir, "never.mid")))


if __name__ == "__main__":
    unittest.main(verbosity=2)
