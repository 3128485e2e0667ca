"""JACK, for real: a private JACK server with its dummy driver (no sound
hardware needed), its example clients and FluidSynth.

    jack_test.py PROGRAM JACK_RECORDER

- The JACK MIDI output into jack_midi_dump: the riff's exact messages, each
  on its frame.
- The default output picks a JACK synthesizer (FluidSynth) and names it; the
  sound it makes, recorded with jack_rec, has the riff's strikes. A client
  named by its start, in any case, or jack: alone, is named too.
- The built-in synthesizer on JACK: its outputs go to the server's speakers
  (system:playback_*), and what it plays matches its own file render, also
  when a stuck system bus holds the program up before its first note.
- Ctrl-C mid-chord releases the chord; the server killed mid-tune is a clear
  error.
- PipeWire's JACK on a socket that PIPEWIRE_REMOTE names: the tune arrives.
"""
import contextlib
import os
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import live_audio  # noqa: E402
import processes  # noqa: E402
import sound_servers  # noqa: E402
from jack_tools import (RATE, SOUNDFONT, UNIT, JackServer, MidiDump, jack_lsp, played_status, riff,  # noqa: E402
                        without_xruns)

RECORDER = sys.argv.pop(2)
PROGRAM = sys.argv.pop(1)
FLUIDSYNTH_SETTINGS = ["-r", "44100", "-g", "0.5", "-R", "0", "-C", "0", "-o", "synth.polyphony=64",
                       "-o", "synth.cpu-cores=1"]


class JackTestCase(unittest.TestCase):
    """Each client that a test starts is stopped when the test ends, whatever
    it met: none is left on a server that the next test uses."""

    def play(self, env, args=(), output=None, prefix=(), **kwargs):
        if output is not None:
            env = dict(env, PLINKOTONE_OUTPUT=output)
        program = subprocess.Popen([*prefix, PROGRAM, *args], env=env, stdout=subprocess.PIPE, stderr=subprocess.PIPE,
                                   text=True, **kwargs)
        self.addCleanup(processes.stop, program)
        return program

    def monitor(self, server):
        dump = MidiDump(server)
        self.addCleanup(dump.stop)
        return dump

    def started(self, command, **kwargs):
        process = subprocess.Popen(command, **kwargs)
        self.addCleanup(processes.stop, process)
        return process


@contextlib.contextmanager
def stuck_realtime_kit(work, env, stuck=True):
    """The program without the right to real-time scheduling, so that it asks
    RealtimeKit, on a system bus that takes the connection and never answers:
    the ask holds the program up for its whole budget (0.1 s) between the
    program change and the first note. Yields the environment and the
    command's prefix; not stuck: the plain environment and none."""
    if not stuck:
        yield env, ()
        return
    path = os.path.join(work, "stuck_bus")
    with socket.socket(socket.AF_UNIX) as stuck:
        stuck.bind(path)
        stuck.listen(8)
        prefix = ["prlimit", "--rtprio=0"]
        if os.geteuid() == 0:
            prefix += ["setpriv", "--bounding-set=-sys_nice", "--inh-caps=-sys_nice"]
        try:
            yield dict(env, DBUS_SYSTEM_BUS_ADDRESS=f"unix:path={path}"), prefix
        finally:
            os.unlink(path)


class JackOutputs(JackTestCase):
    @classmethod
    def setUpClass(cls):
        cls.work = tempfile.mkdtemp()
        cls.addClassCleanup(shutil.rmtree, cls.work, ignore_errors=True)
        # Synchronous: on a busy machine an asynchronous server may run a
        # cycle without a client that is late, and the recording then holds a
        # cycle the synthesizer never rendered (or lacks one it did).
        cls.server = JackServer(cls.work, "outputs", sync=True)
        cls.addClassCleanup(cls.server.stop)
        cls.render_path = os.path.join(cls.work, "riff.wav")
        subprocess.run([PROGRAM], env=dict(cls.server.env, PLINKOTONE_OUTPUT=cls.render_path), capture_output=True,
                       check=True)
        cls.render = live_audio.read_wav(cls.render_path)

    def test_riff_into_a_monitor_lands_on_its_frames(self):
        """Also with the program held up before its first note: the program
        change and the opening chord still share the tune's first frame."""
        for stuck in (False, True):
            with self.subTest(realtime_kit_stuck=stuck), \
                    stuck_realtime_kit(self.work, self.server.env, stuck) as (env, prefix):
                dump = self.monitor(self.server)
                program = self.play(env, output="jack:midi-monitor", prefix=prefix)
                out, err = program.communicate(timeout=60)
                received = dump.messages()
                self.assertEqual(program.returncode, played_status(err), out + err)
                if not stuck:
                    # Named by its client: the port taken is said.
                    self.assertEqual(without_xruns(err), "plinkotone: playing on JACK MIDI midi-monitor:input\n")
                expected = riff()
                self.assertEqual([m for m, _ in received],
                                 [(s, d1) if d2 is None else (s, d1, d2) for s, d1, d2, _ in expected])
                first = received[0][1]
                errors = [abs((frame - first) - unit * UNIT) for (_, frame), (*_, unit) in zip(received, expected)]
                print(f"JACK MIDI{', RealtimeKit stuck' if stuck else ''}: 53 messages, the worst {max(errors)} "
                      f"frame(s) off its exact time")
                self.assertLessEqual(max(errors), 1)

    def test_ctrl_c_in_a_chord_releases_it(self):
        dump = self.monitor(self.server)
        program = self.play(self.server.env, output="jack:midi-monitor", restore_signals=True)
        time.sleep(0.6 + 0.1)  # the second chord sounds from 0.5 s to 0.75 s
        program.send_signal(signal.SIGINT)
        out, err = program.communicate(timeout=30)
        received = dump.messages()
        self.assertEqual(program.returncode, 130, out + err)
        self.assertIn("Interrupted!", out)
        sounding = {}
        for message, _ in received[1:]:
            sounding[message[1]] = sounding.get(message[1], 0) + (1 if message[2] else -1)
        self.assertEqual({n: c for n, c in sounding.items() if c}, {}, "every struck note released")
        self.assertLess(len(received), 53)

    def test_unknown_port_lists_the_inputs(self):
        dump = self.monitor(self.server)
        program = self.play(self.server.env, ["C 4", "1"], output="jack:NoSuchSynth")
        out, err = program.communicate(timeout=30)
        dump.messages()
        self.assertEqual(program.returncode, 2)
        self.assertIn('No JACK MIDI input port matches "NoSuchSynth". JACK MIDI inputs: midi-monitor:input.', out)
        self.assertEqual(err, 'plinkotone: No JACK MIDI input port matches "NoSuchSynth". JACK MIDI inputs:\n'
                              "plinkotone:   midi-monitor:input\n"
                              "plinkotone: The outputs there are: PLINKOTONE_OUTPUT=list\n")

    def start_fluidsynth(self):
        """fluidsynth -a jack -m jack, and the name of its MIDI input."""
        synth = self.started(["fluidsynth", "-a", "jack", "-m", "jack", *FLUIDSYNTH_SETTINGS, SOUNDFONT],
                             env=self.server.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        end, midi = time.monotonic() + 10, None
        while midi is None and time.monotonic() < end:
            midi = next((p for p in self.server.ports().split() if p.startswith("fluidsynth")
                         and p.endswith(":midi_00")), None)
            time.sleep(0.02)
        self.assertIsNotNone(midi, self.server.ports())
        self.server.wait_for_port(midi.split(":")[0] + ":right")
        return synth, midi

    def played_into(self, output, port):
        """Plays two notes on output; whether Plinkotone:out was seen
        connected to port meanwhile, and what standard error said."""
        program = self.play(self.server.env, ["C 4D 4", "2", "5"], output=output)
        seen = False
        while program.poll() is None and not seen:
            seen = port in self.connections().get("Plinkotone:out", [])
            time.sleep(0.01)
        out, err = program.communicate(timeout=30)
        self.assertEqual(program.returncode, 0, out + err)
        return seen, err

    def test_list_shows_every_input_and_each_value_selects_it(self):
        dump = self.monitor(self.server)
        synth, midi = self.start_fluidsynth()
        try:
            listed = subprocess.run([PROGRAM], env=dict(self.server.env, PLINKOTONE_OUTPUT="list"),
                                    capture_output=True, text=True, timeout=30, check=False)
            self.assertEqual(listed.returncode, 0, listed.stderr)
            entries = {}
            for line in listed.stderr.splitlines():
                if line.startswith("  ") and line[4:5] != " ":
                    mark, value, what = line[2], *line[4:].split(None, 1)
                    entries[value] = (mark == "*", what)
            print("listed:", entries)
            self.assertEqual(entries.get("jack:midi-monitor:input"),
                             (False, "MIDI input of midi-monitor (no audio outputs: not a synthesizer)"))
            self.assertEqual(entries.get("jack:" + midi), (True, "MIDI input of " + midi.split(":")[0] +
                                                           ", a synthesizer"))
            self.assertFalse(entries.get("synth", (True, ""))[0])
            self.assertIn("jack (JACK server)", entries.get("synth", (False, ""))[1])
            # Each value selects its output: the riff's opening notes reach the monitor ...
            program = self.play(self.server.env, ["C 4D 4", "2", "5"], output="jack:midi-monitor:input")
            out, err = program.communicate(timeout=30)
            self.assertEqual((program.returncode, err), (0, ""), out)
            self.assertEqual([m for m, _ in dump.messages()], [(0xC0, 24), (0x90, 60, 127), (0x90, 60, 0),
                                                                 (0x90, 62, 127), (0x90, 62, 0)])
            # ... FluidSynth's input is connected while it plays, and so is
            # the built-in synthesizer's sound to the speakers.
            self.assertEqual(self.played_into("jack:" + midi, midi), (True, ""), "a port named in full is not said")
            result = subprocess.run([PROGRAM, "C 4", "1", "10"], env=dict(self.server.env, PLINKOTONE_OUTPUT="synth"),
                                    capture_output=True, text=True, timeout=60, check=False)
            self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        finally:
            synth.stdin.close()
            synth.wait(timeout=10)

    def test_names_match_by_their_start(self):
        """As Windows device names: a client whole or by its start, in any
        case, with or without the port; and the port taken is said, as the
        default's is. jack: alone takes the first synthesizer."""
        dump = self.monitor(self.server)
        synth, midi = self.start_fluidsynth()
        try:
            for output in ("jack:fluidsynth", "jack:fluidsynth:midi_00", "jack:" + midi.split(":")[0], "jack:FLUID",
                           "jack:fluid", "jack:FluidSynth:MIDI_00", "jack:"):
                with self.subTest(output):
                    self.assertEqual(self.played_into(output, midi),
                                     (True, f"plinkotone: playing on JACK MIDI {midi}\n"))
            program = self.play(self.server.env, ["C 4", "1", "10"], output="jack:MIDI-mon")
            out, err = program.communicate(timeout=30)
            self.assertEqual(program.returncode, played_status(err), out + err)
            self.assertEqual(without_xruns(err), "plinkotone: playing on JACK MIDI midi-monitor:input\n")
            self.assertEqual(len(dump.messages()), 3)
        finally:
            synth.stdin.close()
            synth.wait(timeout=10)

    def test_default_picks_a_jack_synthesizer_and_it_is_heard(self):
        synth = self.started(["fluidsynth", "-a", "jack", "-m", "jack", *FLUIDSYNTH_SETTINGS, SOUNDFONT],
                             env=self.server.env, stdin=subprocess.PIPE, stdout=subprocess.DEVNULL,
                             stderr=subprocess.DEVNULL)
        try:
            # FluidSynth 2.3 names its one client for audio and MIDI "fluidsynth-midi".
            end, midi = time.monotonic() + 10, None
            while midi is None and time.monotonic() < end:
                midi = next((p for p in self.server.ports().split() if p.startswith("fluidsynth")
                             and p.endswith(":midi_00")), None)
                time.sleep(0.02)
            self.assertIsNotNone(midi, self.server.ports())
            client = midi.split(":")[0]
            self.server.wait_for_port(client + ":right")
            wav = os.path.join(self.work, "fluidsynth.wav")
            recorder = self.started(["jack_rec", "-f", wav, "-d", "11", "-b", "16", client + ":left",
                                     client + ":right"], env=self.server.env, stdout=subprocess.DEVNULL,
                                    stderr=subprocess.DEVNULL)
            time.sleep(0.5)
            program = self.play(self.server.env)
            out, err = program.communicate(timeout=60)
            recorder.wait(timeout=30)
        finally:
            synth.stdin.close()
            synth.wait(timeout=10)
        self.assertEqual(program.returncode, played_status(err), out + err)
        self.assertEqual(without_xruns(err), f"plinkotone: playing on JACK MIDI {midi}\n")
        # FluidSynth applies JACK MIDI at the start of a cycle (256 frames,
        # 5.8 ms; a few cycles late when the machine is busy, as FluidSynth is
        # no client of ours to schedule), and its voices overlap a little
        # differently from a render's where a note is released and struck
        # again at once: each strike is looked for near its place. The
        # messages themselves land on their frames (the monitor test).
        offsets, fits, _ = live_audio.compare(live_audio.read_wav(wav), self.render, reach_ms=40)
        worst = max(abs(o) for o in offsets)
        print(f"FluidSynth on JACK: strikes within {worst:.2f} ms of the render, lowest fit {min(fits):.3f}")
        self.assertLessEqual(worst, 4 * 256 * 1000 / RATE + 1.5, ["%.2f" % o for o in offsets])
        self.assertGreater(min(fits), 0.8)

    def connections(self):
        """jack_lsp -c as {port: [the ports it is connected to]}."""
        links, port = {}, None
        for line in self.server.ports(connections=True).splitlines():
            if line.startswith("   "):
                links[port].append(line.strip())
            else:
                port = line.strip()
                links[port] = []
        return links

    def play_built_in(self, env, prefix=()):
        """Plays the riff on the built-in synthesizer and records it: the
        program's output and error texts, its links once connected, and the
        recording."""
        raw = os.path.join(self.work, "builtin.raw")
        recorder = self.started([RECORDER, "Plinkotone", raw, "12"], env=self.server.env, stdout=subprocess.PIPE,
                                text=True)
        self.assertEqual(recorder.stdout.readline().strip(), "ready")
        program = self.play(env, prefix=prefix)
        links = {}
        for _ in range(200):
            links = self.connections()
            if "system:playback_2" in links.get("Plinkotone:right", []):
                break
            time.sleep(0.02)
        out, err = program.communicate(timeout=60)
        recorder.send_signal(signal.SIGINT)
        recorder.wait(timeout=30)
        self.assertEqual(program.returncode, 0, out + err)
        return err, links, live_audio.read_raw(raw)

    def assert_heard_as_rendered(self, recording, what):
        offsets, fits, first = live_audio.compare(recording, self.render)
        gaps = live_audio.dropouts(recording, self.render, first)
        worst = max(abs(o) for o in offsets)
        print(f"{what}: strikes within {worst:.3f} ms of the render, lowest fit {min(fits):.3f}, "
              f"{len(gaps)} dropout(s)")
        self.assertEqual(gaps, [])
        self.assertLessEqual(worst, 2.0, ["%.2f" % o for o in offsets])
        self.assertGreater(min(fits), 0.9)

    def test_built_in_synthesizer_is_connected_and_heard(self):
        err, links, recording = self.play_built_in(self.server.env)
        self.assertEqual(err, "plinkotone: playing on the built-in synthesizer (jack audio, to system:playback_1, "
                              "system:playback_2)\n")
        self.assertIn("system:playback_1", links.get("Plinkotone:left", []), links)
        self.assertIn("system:playback_2", links.get("Plinkotone:right", []), links)
        self.assert_heard_as_rendered(recording, "built-in synthesizer on JACK")

    def test_first_note_in_place_when_real_time_priority_is_slow(self):
        """The program held up before its first note (a stuck RealtimeKit):
        the opening chord still sounds in its place, before the rest."""
        with stuck_realtime_kit(self.work, self.server.env) as (env, prefix):
            _, _, recording = self.play_built_in(env, prefix)
        self.assert_heard_as_rendered(recording, "built-in synthesizer on JACK, RealtimeKit stuck")


class JackServerTrouble(JackTestCase):
    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def test_no_server_is_a_clear_error_at_once(self):
        env = dict(os.environ, JACK_DEFAULT_SERVER="plinkotone-no-such-server", PLINKOTONE_OUTPUT="jack:")
        start = time.monotonic()
        result = subprocess.run([PROGRAM, "C 4", "1"], env=env, capture_output=True, text=True, timeout=30,
                                check=False)
        self.assertLess(time.monotonic() - start, 2.0)
        self.assertEqual(result.returncode, 6)
        said = 'JACK: no server "plinkotone-no-such-server" is running (none is ever started)'
        self.assertIn(said, result.stdout)
        self.assertEqual(result.stderr, f"plinkotone: {said}\n")

    def test_a_pipewire_remote_that_names_no_socket_is_said(self):
        env = dict(os.environ, JACK_DEFAULT_SERVER="plinkotone-no-such-server", PLINKOTONE_OUTPUT="jack:",
                   PIPEWIRE_REMOTE="/nonexistent/pipewire-9")
        result = subprocess.run([PROGRAM, "C 4", "1"], env=env, capture_output=True, text=True, timeout=30,
                                check=False)
        self.assertEqual(result.returncode, 6, result.stdout + result.stderr)
        self.assertEqual(result.stderr, 'plinkotone: JACK: no server "plinkotone-no-such-server" is running, and no '
                                        'PipeWire socket at /nonexistent/pipewire-9 (PIPEWIRE_REMOTE)\n')

    def test_two_clients_of_one_name_open_at_once(self):
        """JACK gives the second a free name: both play."""
        server = JackServer(self.work, "two-at-once", sync=True)
        self.addCleanup(server.stop)
        dump = self.monitor(server)
        runs = [self.play(server.env, ["C 4E 4", "2", "10"], output="jack:midi-monitor") for _ in range(2)]
        for run in runs:
            out, err = run.communicate(timeout=30)
            self.assertEqual(run.returncode, played_status(err), out + err)
        self.assertEqual(len(dump.messages()), 10)

    def test_server_killed_mid_tune(self):
        server = JackServer(self.work, "killed")
        try:
            dump = self.monitor(server)
            program = self.play(server.env, [live_audio_riff_string(), "26", "5"], output="jack:midi-monitor")
            time.sleep(0.6)
            server.process.kill()
            server.process.wait()
            out, err = program.communicate(timeout=30)
            dump.process.kill()
            dump.process.communicate()
        finally:
            server.stop()
            # A server of the same name, stopped properly, clears what the
            # killed one left behind (its entry in JACK's table, its files).
            JackServer(self.work, "killed").stop()
        self.assertNotEqual(program.returncode, 0)
        self.assertIn("JACK server", out)
        self.assertTrue(out.endswith(f"Exiting, Code {program.returncode}\n"), out)

    def test_a_destination_that_goes_away_is_said(self):
        """Its client quits, or it is disconnected: one line that names it and
        what may still sound there, a non-zero status, at once."""
        server = JackServer(self.work, "destination-lost", sync=True)
        self.addCleanup(server.stop)
        for how in ("quits", "is disconnected"):
            with self.subTest(how):
                dump = self.monitor(server)
                program = self.play(server.env, output="jack:midi-monitor")
                time.sleep(1.0)  # into the riff's second chord
                if how == "quits":
                    dump.process.kill()
                else:
                    subprocess.run(["jack_disconnect", "Plinkotone:out", "midi-monitor:input"], env=server.env,
                                   check=True)
                lost_at = time.monotonic()
                out, err = program.communicate(timeout=30)
                self.assertLess(time.monotonic() - lost_at, 1.0, "said at once, not at the tune's end")
                self.assertEqual(program.returncode, 1, out + err)
                self.assertRegex(err, r"plinkotone: The JACK MIDI input midi-monitor:input went away mid-tune "
                                      r"\(disconnected, or its program quit\); \d notes? may still sound there: "
                                      r"[A-G]#?\d(, [A-G]#?\d)*\n")
                self.assertEqual(err.count("went away"), 1, err)
                dump.stop()

    def test_no_speakers_is_said(self):
        server = JackServer(self.work, "no-speakers", playback_ports=0)
        try:
            result = subprocess.run([PROGRAM, "C 4", "1", "10"], env=dict(server.env, PLINKOTONE_OUTPUT="synth"),
                                    capture_output=True, text=True, timeout=60, check=False)
        finally:
            server.stop()
        self.assertEqual(result.returncode, 0, result.stdout + result.stderr)
        self.assertIn("the JACK server has no physical playback port", result.stderr)


class PipeWireRemote(JackTestCase):
    """PipeWire's JACK (pw-jack) on a private PipeWire session whose socket
    has another name than pipewire-0, as a second session or a container has
    it, named by PIPEWIRE_REMOTE."""

    def test_pipewire_remote_is_where_the_server_is_looked_for(self):
        if shutil.which("pw-jack") is None:
            self.skipTest("pw-jack is missing (apt-get install pipewire-jack)")
        work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, work, True)
        session = sound_servers.PipeWireSession(os.path.join(work, "pipewire"))
        self.addCleanup(session.stop)
        folder = session.folder
        renamed = os.path.join(folder, "plinkotone-renamed")
        # The variables as PipeWire's library reads them: a name in the
        # runtime folder, a path, and PIPEWIRE_RUNTIME_DIR before
        # XDG_RUNTIME_DIR.
        cases = (("a name", {"PIPEWIRE_REMOTE": "plinkotone-renamed"}),
                 ("a path", {"PIPEWIRE_REMOTE": renamed, "XDG_RUNTIME_DIR": "/nonexistent"}),
                 ("its own folder", {"PIPEWIRE_REMOTE": "plinkotone-renamed", "PIPEWIRE_RUNTIME_DIR": folder,
                                     "XDG_RUNTIME_DIR": "/nonexistent"}))
        try:
            for ending in ("", ".lock"):
                os.rename(os.path.join(folder, "pipewire-0" + ending), renamed + ending)
            for what, variables in cases:
                with self.subTest(what):
                    dump = self.monitor(PipeWireJack(dict(session.env, PIPEWIRE_REMOTE="plinkotone-renamed")))
                    result = subprocess.run(["pw-jack", PROGRAM, "C 4E 4", "2", "10"], capture_output=True,
                                            text=True, env=dict(session.env, PLINKOTONE_OUTPUT="jack:midi-monitor",
                                                                **variables), timeout=60, check=False)
                    # PipeWire passes a release on as a Note Off.
                    received = [(0x90, m[1], 0) if m[0] == 0x80 else m for m, _ in dump.messages()]
                    print(f"PIPEWIRE_REMOTE as {what}: exit {result.returncode}, {len(received)} messages received")
                    self.assertEqual(result.returncode, played_status(result.stderr), result.stdout + result.stderr)
                    self.assertEqual(received, [(0xC0, 24), (0x90, 60, 127), (0x90, 60, 0), (0x90, 64, 127),
                                                (0x90, 64, 0)])
        finally:
            for ending in ("", ".lock"):
                if os.path.exists(renamed + ending):
                    os.rename(renamed + ending, os.path.join(folder, "pipewire-0" + ending))


class PipeWireJack:
    """What MidiDump needs of a server, for PipeWire's JACK."""

    def __init__(self, env):
        self.env = dict(env, LD_LIBRARY_PATH=pipewire_jack_folder())

    def wait_for_port(self, port, seconds=10):
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            ports = jack_lsp(self.env) or ""
            if port in ports.split():
                return
            time.sleep(0.05)
        raise AssertionError(f"no JACK port {port} on PipeWire")


def pipewire_jack_folder():
    """Where pw-jack finds PipeWire's JACK library."""
    return subprocess.run(["pw-jack", "sh", "-c", "echo $LD_LIBRARY_PATH"], capture_output=True, text=True,
                          check=True).stdout.strip()


def live_audio_riff_string():
    return ("Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3" * 2)


if __name__ == "__main__":
    for tool in ("jackd", "jack_lsp", "jack_midi_dump", "jack_rec", "fluidsynth"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing (apt-get install jackd2 fluidsynth)")
            sys.exit(77)
    unittest.main(verbosity=2)
