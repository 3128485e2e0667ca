"""JACK MIDI on the server's own clock, on private JACK servers with the
dummy driver:

    jack_clock_test.py PROGRAM CLOCK_SHIM JACK_PROBE JACK_SENDER

- A server whose clock runs 1000 ppm fast or slow (the shim preloaded into
  the server alone; its rate measured by the probe), at periods 256 and 1024:
  every message into jack_midi_dump on its exact frame, first to last, over
  tunes that outlast several times the margin a system-clock deadline had.
- A server at 48 kHz: frames exact at that rate.
- Ctrl-Z and fg: the sounding notes released at once, every later message on
  its exact frame after a gap of the stopped time, and each note released
  once at the receiver.
- Ctrl-C with the server stopped (SIGSTOP): exit 130 within 0.5 s, and a
  line that says which releases could not go out, as the receiver shows.
- SIGINT and SIGTERM while the program opens its client on a stopped server:
  the signal's status at once, a line that says so, and nothing arrives.
- The server stopped past the stall limit mid-tune: exit 1, one line that
  names the notes the receiver keeps on.
- The server stopped at moments across the tune's end: the run ends within
  seconds, with 0 and the whole tune at the receiver, or 1 and that line.
- Period 64 on an asynchronous server: no more late messages than a plain
  sender's (jack_sender) in the same run.
- The program stopped (SIGSTOP) at many moments on a server that runs on:
  every message at the receiver once, in order, and its late messages said
  at the end.
- A tempo factor of 60 with the longest note string: every message arrives.
"""
import collections
import os
import re
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import processes  # noqa: E402
from jack_tools import (JackServer, MidiDump, Probe, as_bytes, as_received, exposed_messages,  # noqa: E402
                        frame_errors, hold_at_moments, plain_tune, played_status, riff, without_xruns)

SENDER = sys.argv.pop(4)
PROBE = sys.argv.pop(3)
SHIM = sys.argv.pop(2)
PROGRAM = sys.argv.pop(1)

def default_signals():
    # A background job's shell ignores SIGINT, which the program would keep
    # ignoring (as nohup wants): the test's program takes it as a terminal would.
    signal.signal(signal.SIGINT, signal.SIG_DFL)


class JackClock(unittest.TestCase):
    """What a test starts is stopped when it ends, whatever it met (a
    stopped server is continued first); the clients before their server."""

    def setUp(self):
        self.work = tempfile.mkdtemp()
        self.addCleanup(shutil.rmtree, self.work, ignore_errors=True)

    def server(self, sync=True, **kwargs):
        # Synchronous unless asked: the monitor's frames are then exact on a busy machine too.
        server = JackServer(self.work, "clock", sync=sync, **kwargs)
        self.addCleanup(server.stop)
        return server

    def monitor(self, server):
        dump = MidiDump(server)
        self.addCleanup(dump.stop)
        return dump

    def probe(self, server, **kwargs):
        probe = Probe(PROBE, server, **kwargs)
        self.addCleanup(probe.stop)
        return probe

    def play(self, server, args=(), output="jack:midi-monitor:input"):
        program = subprocess.Popen([PROGRAM, *args], env=dict(server.env, PLINKOTONE_OUTPUT=output),
                                   stdout=subprocess.PIPE, stderr=subprocess.PIPE, text=True,
                                   preexec_fn=default_signals)
        self.addCleanup(processes.stop, program)
        return program

    def play_then_stop_server(self, notes, after):
        """A plain tune of NOTES into the monitor on a synchronous server that
        is stopped (SIGSTOP) AFTER seconds once the tune plays, however slowly
        the program opens: (server, monitor, program)."""
        server = self.server()
        dump = self.monitor(server)
        note_string, count, _ = plain_tune(notes)
        program = self.play(server, [note_string, count])
        server.wait_for_port("Plinkotone:out", client=program)
        time.sleep(after)
        server.process.send_signal(signal.SIGSTOP)
        return server, dump, program

    def play_into_dump(self, server, args):
        dump, probe = self.monitor(server), self.probe(server)
        program = self.play(server, args)
        out, err = program.communicate(timeout=120)
        received = dump.messages()
        rate, ppm, _ = probe.result()
        self.assertEqual(program.returncode, played_status(err), out + err)
        return received, without_xruns(err), rate, ppm

    def test_drifting_server_clock_every_message_on_its_frame(self):
        # Today's margins ran out after 8 s (period 1024) and 2.5 s (256) at
        # +1000 ppm: each tune is two and a half times that or more.
        for ppm, period, notes in ((1000, 1024, 40), (-1000, 1024, 40), (1000, 256, 16), (-1000, 256, 16)):
            with self.subTest(ppm=ppm, period=period):
                server = self.server(period=period, shim=SHIM, ppm=ppm)
                note_string, count, expected = plain_tune(notes)
                received, err, rate, measured = self.play_into_dump(server, [note_string, count])
                server.stop()
                errors = frame_errors(received, expected, server.rate)
                print(f"server clock {ppm:+d} ppm (measured {measured:+.0f} ppm, {rate:.1f} frames/s), period "
                      f"{period}, {len(received)} messages over {expected[-1][3] / 100:.1f} s: worst "
                      f"{max(map(abs, errors))} frame(s) off, {err.strip() or 'no late messages'}")
                self.assertLess(abs(measured - ppm), 150, "the shim makes the server's clock run as asked")
                self.assertEqual([m for m, _ in received], [as_bytes(m) for m in expected])
                self.assertEqual(errors, [0] * len(expected))
                self.assertEqual(err, "")

    def test_48_khz_server_frames_exact_at_its_rate(self):
        server = self.server(rate=48000)
        received, err, rate, _ = self.play_into_dump(server, [])
        expected = riff()
        errors = frame_errors(received, expected, 48000)
        print(f"48 kHz server ({rate:.1f} frames/s): the riff's {len(received)} messages, worst "
              f"{max(map(abs, errors))} frame(s) off")
        self.assertEqual([m for m, _ in received], [as_bytes(m) for m in expected])
        self.assertEqual(errors, [0] * len(expected))
        self.assertEqual(err, "")

    def test_ctrl_z_and_fg_keep_every_frame_after_the_gap(self):
        server = self.server()
        dump = self.monitor(server)
        note_string, count, expected = plain_tune(8)
        program = self.play(server, [note_string, count])
        time.sleep(1.2)
        stop_sent = time.monotonic()
        program.send_signal(signal.SIGTSTP)
        while not stopped(program.pid):
            time.sleep(0.005)
        stopped_at = time.monotonic()
        time.sleep(1.0)
        continued = time.monotonic()
        program.send_signal(signal.SIGCONT)
        out, err = program.communicate(timeout=60)
        received = dump.messages()
        self.assertEqual(program.returncode, played_status(err), out + err)
        # The tune as played up to the pause, each message on its frame; then,
        # in one cycle, the release of every note sounding there, and of no
        # other (a strike queued ahead of its time has not sounded).
        played, at = 0, 0
        while (at < len(received) and played < len(expected) and received[at][0] == as_bytes(expected[played])
               and frame_errors([received[at]], [expected[played]], server.rate, first=received[0][1]) == [0]):
            played, at = played + 1, at + 1
        releases = [m for m, frame in received[at:] if frame == received[at][1]]
        after = received[at + len(releases):]
        self.assertTrue(releases and all(m[0] == 0x90 and m[2] == 0 for m in releases), received)
        sounding = set()
        for _, number, velocity, _ in expected[1:played]:
            (sounding.add if velocity else sounding.discard)(number)
        self.assertEqual(sorted(sounding), sorted(m[1] for m in releases))
        # After fg: the rest of the tune without the releases that Ctrl-Z
        # made (one release per note), every message on its frame moved by
        # one and the same gap: the frames the server ran while the program
        # was stopped (a dummy server's cycles wait for a stopped client, to
        # its timeout, so they are few there).
        rest, early = [], sounding.copy()
        for message in expected[played:]:
            if message[2] == 0 and message[1] in early:
                early.discard(message[1])
            else:
                rest.append(message)
        self.assertEqual([m for m, _ in after], [as_bytes(m) for m in rest])
        self.assertEqual(releases_per_strike(received), [1] * (len(expected) // 2), received)
        shifts = set(frame_errors(after, rest, server.rate, first=received[0][1]))
        self.assertEqual(len(shifts), 1, shifts)
        gap = shifts.pop() / server.rate
        print(f"Ctrl-Z for {continued - stopped_at:.3f} s after {played} messages: {len(releases)} released at once, "
              f"the {len(after)} after fg each on its frame, {gap * 1000:.1f} ms of the server's frames later")
        self.assertGreaterEqual(gap, 0)
        self.assertLessEqual(gap, time.monotonic() - stop_sent)

    def test_ctrl_c_with_the_server_stopped_ends_at_once(self):
        server, dump, program = self.play_then_stop_server(8, 0.5)
        time.sleep(0.3)
        interrupted = time.monotonic()
        program.send_signal(signal.SIGINT)
        out, err = program.communicate(timeout=30)
        took = time.monotonic() - interrupted
        server.process.send_signal(signal.SIGCONT)
        time.sleep(0.3)
        received = dump.messages()
        print(f"Ctrl-C with the server stopped: exit {program.returncode} after {took:.3f} s: {err.strip()}")
        self.assertEqual(program.returncode, 130, out + err)
        self.assertIn("Interrupted!", out)
        self.assertLess(took, 0.5)
        # The end says what it could not do, and the receiver agrees: the
        # notes the program could not release are still on there once the
        # server runs again.
        said = re.search(r"could not release (\d+) sounding notes?: the JACK server is not running", err)
        self.assertIsNotNone(said, err)
        self.assertNotIn("; released", err)
        left_on = sum(1 for count in releases_per_strike(received) if count == 0)
        self.assertGreaterEqual(left_on, 1, received)
        self.assertLessEqual(left_on, int(said.group(1)), received)

    def test_a_signal_while_opening_on_a_stopped_server_ends_at_once(self):
        # The server stopped before the program opens its client, which then
        # waits for an answer that never comes: SIGINT and SIGTERM end that
        # wait with the signal's status and a line that says so, and once the
        # server runs again nothing of the tune reaches the monitor.
        server = self.server()
        dump = self.monitor(server)
        server.process.send_signal(signal.SIGSTOP)
        try:
            for sig in (signal.SIGINT, signal.SIGTERM):
                program = self.play(server)
                # The open's own thread is the program's second: it is waiting.
                deadline = time.monotonic() + 30
                while len(os.listdir(f"/proc/{program.pid}/task")) < 2 and program.poll() is None:
                    self.assertLess(time.monotonic(), deadline, "the program never began to open its client")
                    time.sleep(0.02)
                time.sleep(0.3)
                self.assertIsNone(program.poll(), "the open did not wait for the stopped server")
                sent = time.monotonic()
                program.send_signal(sig)
                out, err = program.communicate(timeout=30)
                took = time.monotonic() - sent
                print(f"{sig.name} while opening on a stopped server: exit {program.returncode} after {took:.3f} s: "
                      f"{err.strip()}")
                self.assertEqual(program.returncode, 128 + sig, out + err)
                self.assertLess(took, 2, err)
                self.assertRegex(err, rf"^plinkotone: stopped by {sig.name} while opening the output \(the JACK server "
                                      rf"{server.name} did not answer\); nothing was played\n$")
                self.assertNotIn("Playing MIDI Sequence", out)
        finally:
            server.process.send_signal(signal.SIGCONT)
        time.sleep(0.5)
        self.assertEqual(dump.messages(), [])

    def test_a_server_stopped_past_the_stall_limit_is_said_with_what_still_sounds(self):
        # The server stopped mid-note for longer than its 2 s stall limit: the
        # run ends with 1 and one line naming the output and the notes still
        # on by what the server took, which are those the receiver keeps on
        # once the server runs again.
        server, dump, program = self.play_then_stop_server(16, 1.25)
        try:
            out, err = program.communicate(timeout=30)
        finally:
            server.process.send_signal(signal.SIGCONT)
        time.sleep(0.3)
        received = dump.messages()
        print(f"server stopped mid-tune: exit {program.returncode}: {err.strip()}")
        self.assertEqual(program.returncode, 1, out + err)
        said = re.search(r"plinkotone: JACK MIDI \S+ has stopped playing: its clock has not moved for 2 s"
                         r"(?:; (\d+) notes? may still sound there: ([^\n]+))?\n", err)
        self.assertIsNotNone(said, err)
        self.assertEqual(err.count("has stopped playing"), 1, err)
        strikes = [m[1] for m, _ in received if m[0] & 0xF0 == 0x90 and m[2]]
        left_on = [note for note, releases in zip(strikes, releases_per_strike(received)) if releases == 0]
        names = said.group(2).split(", ") if said.group(1) else []
        self.assertEqual(len(names), int(said.group(1) or 0), err)
        self.assertEqual(sorted(names), sorted(note_name(note) for note in left_on), received)

    def test_the_server_stopped_as_the_tune_ends_is_said_or_the_tune_is_whole(self):
        # The server stopped (SIGSTOP) at moments 15 ms apart across a short
        # tune's end (its last release at 1.5 s): before the playback reaches
        # it, once its last message is in a cycle, once that cycle has gone
        # and the client closes. However the end meets the stop, the run
        # ends within a few seconds (a close that the stopped server never
        # answers is not waited for), with 0 and the whole tune at the
        # receiver, each note released once, or with 1 and one line naming
        # the notes the receiver keeps on once the server runs again.
        server = self.server()
        note_string, count, expected = plain_tune(2)
        for k in range(9):
            after = 1.44 + 0.015 * k
            with self.subTest(after=after):
                dump = self.monitor(server)
                program = self.play(server, [note_string, count])
                seen = ""
                while not seen.endswith("Playing MIDI Sequence..."):
                    seen += program.stdout.read(1) or self.fail("the program ended before it played: " + seen)
                time.sleep(after)
                server.process.send_signal(signal.SIGSTOP)
                stopped = time.monotonic()
                try:
                    out, err = program.communicate(timeout=30)
                finally:
                    server.process.send_signal(signal.SIGCONT)
                took = time.monotonic() - stopped
                time.sleep(0.3)
                received = dump.messages()
                print(f"the server stopped {after:.3f} s into the tune: exit {program.returncode} after {took:.2f} s, "
                      f"{len(received)} of {len(expected)} messages: {err.strip() or '-'}")
                self.assertLess(took, 6, err)
                strikes = [m[1] for m, _ in received if m[0] & 0xF0 == 0x90 and m[2]]
                left_on = sorted(note_name(note) for note, releases in zip(strikes, releases_per_strike(received))
                                 if releases == 0)
                if program.returncode == played_status(err) and without_xruns(err) == "":
                    self.assertEqual([m for m, _ in received], [as_bytes(m) for m in expected])
                else:
                    self.assertEqual(program.returncode, 1, out + err)
                    said = re.search(r"plinkotone: [^\n]*(?:has stopped playing|stopped running the tune's cycles)"
                                     r"[^\n;]*(?:; \d+ notes? may still sound there: ([^\n]+))?\n", err)
                    self.assertIsNotNone(said, err)
                    self.assertEqual(len(re.findall("has stopped playing|stopped running", err)), 1, err)
                    self.assertEqual(sorted(said.group(1).split(", ")) if said.group(1) else [], left_on, received)
                # The last program's client is gone before the next opens.
                deadline = time.monotonic() + 10
                while "Plinkotone:out" in (server.ports() or "Plinkotone:out"):
                    self.assertLess(time.monotonic(), deadline, "the server kept the program's client")
                    time.sleep(0.05)

    def test_period_64_on_an_asynchronous_server_as_exact_as_a_plain_sender(self):
        # The tune and a plain sender's copy of it on channel 2 (the sender
        # writes each message from its process callback on its frame) into
        # one probe, on an asynchronous server at period 64 (1.45 ms): what
        # the server's cycles allow the sender, the program does too. A late
        # message is later than the messages due before and after its moment;
        # a lost cycle or one whose buffer is read twice moves every later
        # message alike, or loses or repeats some, for both.
        server = self.server(period=64, sync=False)
        # 600 notes of 50 ms each: 30 s.
        note_string, count, _ = plain_tune(600)
        # The probe gives every message as three bytes.
        expected = [(unit, message + (0,) * (3 - len(message)))
                    for unit, message in listed_messages(self.work, [note_string, count, "10"])]
        probe = self.probe(server, keep_messages=True)
        sender = subprocess.Popen([SENDER, "probe:midi_in"], env=server.env, stdin=subprocess.PIPE,
                                  stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, text=True)
        self.addCleanup(processes.stop, sender)
        sender.stdin.write("".join(f"{unit * server.rate // 100} {message[0] | 1} {message[1]} "
                                   f"{message[2] if len(message) > 2 else 0}\n" for unit, message in expected))
        sender.stdin.close()
        self.assertEqual(sender.stdout.readline().strip(), "ready")
        program = self.play(server, [note_string, count, "10"], output="jack:probe")
        sender.send_signal(signal.SIGUSR1)
        out, err = program.communicate(timeout=120)
        self.assertEqual(sender.stdout.read().strip(), "done")
        sender.wait(timeout=60)
        probe.result()
        threshold = server.rate * 2 // 1000
        late, lost = [], []
        for channel in (0, 1):
            got = [(m if channel == 0 else (m[0] & 0xF0,) + m[1:], frame) for m, frame in probe.messages
                   if m[0] & 0x0F == channel]
            errors = aligned_errors(got, expected, server.rate)
            late.append(isolated_late(errors, expected, threshold))
            lost.append(errors.count(None))
        print(f"period 64, asynchronous, {len(expected)} messages: late, lost: the program ({len(late[0])}, "
              f"{lost[0]}), a plain sender ({len(late[1])}, {lost[1]}); {err.strip() or 'no late messages said'}")
        # A client behind its cycle on the loaded machine (the probe, the
        # sender, the program) makes the server report an xrun, and the
        # messages written about it may not arrive: the program says how many
        # at most, and ends 1; every message lost is among them.
        exposed = exposed_messages(err, "probe:midi_in")
        self.assertEqual(program.returncode, 0 if exposed is None else 1, out + err)
        self.assertLessEqual(lost[0], exposed or 0, err)
        # Each client's callback is a thread of its own without real-time
        # priority: the kernel may run something else in its place for a
        # cycle, and the messages due in it go out late for that client alone.
        # Beyond the sender's, the program may have a few such moments, each
        # said at the end; a lead too short or a late hand-over would make many.
        own = sorted(set(late[0]) - set(late[1]))
        self.assertLessEqual(len(own), 3, own)
        if own:
            said = re.search(r"(\d+) messages? went out more than 2 ms late", err)
            self.assertIsNotNone(said, err)
            self.assertGreaterEqual(int(said.group(1)), sum(1 for unit in late[0] if unit in own), err)

    def test_messages_held_up_in_the_program_all_arrive_and_are_said_to_be_late(self):
        # An asynchronous server runs on while the program is stopped
        # (SIGSTOP, not a Ctrl-Z): what comes due meanwhile goes out late,
        # and the end says so. Stopped and continued at nine moments: a
        # callback continued can run twice before the receiver reads, and
        # every message still reaches it once, in order.
        server = self.server(sync=False)
        probe = self.probe(server, keep_messages=True)
        note_string, count, expected = plain_tune(40)
        program = self.play(server, [note_string, count, "5"], output="jack:probe")
        time.sleep(1.0)
        hold_at_moments(program, [0.3] + [0.1] * 8, 0.15)
        out, err = program.communicate(timeout=60)
        _, _, messages = probe.result()
        said = re.search(r"(\d+) messages? went out more than 2 ms late \(worst ([\d.]+) ms\)", err)
        print(f"stopped 9 times: {messages} messages, {err.strip()}")
        self.assertEqual(program.returncode, played_status(err), out + err)
        self.assertEqual([m for m, _ in probe.messages],
                         [as_received(m) for m in expected])
        self.assertIsNotNone(said, err)
        self.assertGreaterEqual(int(said.group(1)), 1)
        self.assertGreater(float(said.group(2)), 100)

    def test_messages_a_stopped_receiver_missed_are_said(self):
        # The receiver held up (SIGSTOP) on an asynchronous server: what the
        # program writes meanwhile is cleared from its port before the
        # receiver reads it. The server reports xruns, and the program says
        # how many messages at most may not have arrived, no fewer than did
        # not, and ends 1. Six stops of 0.15 s, 0.52 s apart: each at another
        # moment in the 0.1 s between two notes.
        server = self.server(sync=False)
        probe = self.probe(server, keep_messages=True)
        note_string, count, expected = plain_tune(40)
        program = self.play(server, [note_string, count, "5"], output="jack:probe")
        time.sleep(0.5)
        hold_at_moments(probe.process, [0.15] * 6, 0.37)
        out, err = program.communicate(timeout=60)
        probe.result()
        missing = collections.Counter(as_received(m) for m in expected)
        missing.subtract(m for m, _ in probe.messages)
        lost = sum(n for n in missing.values() if n > 0)
        exposed = exposed_messages(err, "probe:midi_in")
        print(f"the receiver stopped 6 times: {lost} of {len(expected)} messages lost; {err.strip()}")
        self.assertGreater(lost, 0)
        self.assertIsNotNone(exposed, err)
        self.assertGreaterEqual(exposed, lost, err)
        self.assertEqual(program.returncode, 1, out + err)

    def test_tempo_60_with_the_longest_note_string_every_message_arrives(self):
        server = self.server()
        probe = self.probe(server)
        longest = "C#4" * ((128 * 1024 - 1) // 3)
        count = len(longest) // 3
        started = time.monotonic()
        program = self.play(server, [longest, str(count), "60"], output="jack:probe")
        out, err = program.communicate(timeout=120)
        took = time.monotonic() - started
        time.sleep(0.1)
        _, _, messages = probe.result()
        print(f"tempo factor 60, {count} notes: {messages} messages received in {took:.2f} s")
        self.assertEqual(program.returncode, played_status(err), out + err)
        self.assertEqual(messages, 1 + 2 * count)
        self.assertNotIn("stopped", err)
        # All due at once: handing them over one after another is not lateness.
        self.assertNotIn("went out more than", err)


def listed_messages(work, args):
    """The tune's messages as (unit, bytes), from the program's listing."""
    path = os.path.join(work, "tune.csv")
    subprocess.run([PROGRAM, *args], env=dict(os.environ, PLINKOTONE_OUTPUT=path), capture_output=True, check=True)
    messages, unit = [], 0
    with open(path) as listing:
        for line in listing.read().splitlines()[1:]:
            fields = line.split(",")
            unit += int(fields[1])
            status, data1, data2 = map(int, fields[2:5])
            messages.append((unit, (status, data1) if status & 0xF0 == 0xC0 else (status, data1, data2)))
    return messages


def aligned_errors(received, expected, rate):
    """Each expected message's distance in frames from its place (the first
    one's frame plus its unit at `rate`): the message of the same bytes that
    arrived nearest to where the one before it puts it, within 50 ms; None
    for one that did not arrive."""
    frames = {}
    for message, frame in received:
        frames.setdefault(message, []).append(frame)
    errors, first, shift = [], None, 0
    for unit, message in expected:
        place = unit * rate // 100
        if first is None:
            if not frames.get(message):
                errors.append(None)
                continue
            first = frames[message][0] - place
        candidates = [f for f in frames.get(message, []) if abs(f - first - place - shift) <= rate // 20]
        if not candidates:
            errors.append(None)
            continue
        frame = min(candidates, key=lambda f: abs(f - first - place - shift))
        frames[message].remove(frame)
        shift = frame - first - place
        errors.append(shift)
    return errors


def isolated_late(errors, expected, threshold):
    """The moments (units) of the messages later by more than `threshold`
    frames than the messages due before and after their moment, one entry
    per message."""
    arrived = [(unit, error) for (unit, _), error in zip(expected, errors) if error is not None]
    late = []
    for k, (unit, error) in enumerate(arrived):
        before = next((e for u, e in reversed(arrived[:k]) if u != unit), None)
        after = next((e for u, e in arrived[k + 1:] if u != unit), None)
        if before is not None and after is not None and error - before > threshold and error - after > threshold:
            late.append(unit)
    return late


def note_name(number):
    return ["C", "C#", "D", "D#", "E", "F", "F#", "G", "G#", "A", "A#", "B"][number % 12] + str(number // 12 - 1)


def releases_per_strike(received):
    """For each strike at the receiver, in order, the releases of its note
    before that note's next strike."""
    counts, last = [], {}
    for message, _ in received:
        if message[0] & 0xF0 != 0x90:
            continue
        if message[2]:
            last[message[1]] = len(counts)
            counts.append(0)
        elif message[1] in last:
            counts[last[message[1]]] += 1
    return counts


def stopped(pid):
    with open(f"/proc/{pid}/stat") as stat:
        return stat.read().rsplit(")", 1)[1].split()[0] == "T"


if __name__ == "__main__":
    for tool in ("jackd", "jack_midi_dump"):
        if shutil.which(tool) is None:
            print(f"skipped: {tool} is missing (apt-get install jackd2)")
            sys.exit(77)
    unittest.main(verbosity=2)
