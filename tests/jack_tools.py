"""A private JACK server with its dummy driver, jack_midi_dump, the probe,
and plain tunes with their messages, for the JACK tests and benchmark."""
import os
import random
import re
import shutil
import signal
import subprocess
import time

import processes

SOUNDFONT = "/usr/share/sounds/sf2/TimGM6mb.sf2"
RATE, UNIT = 44100, 441


def jack_missing():
    """What a private JACK server needs and this machine lacks, or None."""
    for tool in ("jackd", "jack_lsp"):
        if shutil.which(tool) is None:
            return f"{tool} is missing (apt-get install jackd2)"
    return None


def riff():
    """(status, data1, data2, unit) of the riff's 53 messages."""
    half, at = [], 0
    for _ in range(5):
        half += [(40, 127, 0), (47, 127, 0), (40, 0, 25), (47, 0, 25)]
    for note in (42, 43, 48):
        half += [(note, 127, 0), (note, 0, 50)]
    events, out = half + half[:-1] + [(48, 0, 100)], [(0xC0, 24, None, 0)]
    for note, velocity, delay in events:
        at += delay
        out.append((0x90, note, velocity, at))
    return out


def jack_lsp(env, *args):
    """What jack_lsp lists, or None when no server answers. A JACK client can
    hang in the library (in jack_client_close, its server starting or gone):
    one that does not end within 5 s counts as no answer, and is killed."""
    try:
        listed = subprocess.run(["jack_lsp", *args], env=env, capture_output=True, text=True, check=False,
                                timeout=5)
    except subprocess.TimeoutExpired:
        return None
    return listed.stdout if listed.returncode == 0 else None


# Each build's tests name their servers with a prefix of their own (the
# sanitizer build's tests set it), so that both builds' JACK tests can run at
# once, each under a lock file of its own.
NAME_PREFIX = os.environ.get("PLINKOTONE_TEST_JACK_PREFIX", "plinkotone-test-")


# On a loaded machine the server may report xruns (a client late for its
# cycle) as the tune goes out: the program then says how many of its messages
# at most may not have reached the receiver, and ends 1. What a test counts at
# the receiver judges those runs as any other.
XRUNS_SAID = re.compile(r"plinkotone: The JACK server reported \d+ xruns? while the tune played: up to (\d+) "
                        r"messages? may not have reached ([^\n]*)\n")


def played_status(said):
    """The status of a tune played to its end on JACK MIDI: 1 when the
    program said that the server's xruns may have cost messages, else 0."""
    return 1 if XRUNS_SAID.search(said) else 0


def without_xruns(said):
    """Standard error without the line on the server's xruns."""
    return XRUNS_SAID.sub("", said)


def exposed_messages(said, destination):
    """How many messages the program says may not have reached DESTINATION
    for the server's xruns, or None when it says nothing of them."""
    found = XRUNS_SAID.search(said)
    return int(found.group(1)) if found and found.group(2) == destination else None


def hold_at_moments(process, holds, gap):
    """Stops PROCESS (SIGSTOP) for each of HOLDS seconds in turn, GAP seconds
    apart; one stopped is continued whatever happens meanwhile."""
    stopped = False
    try:
        for held in holds:
            stopped = True
            process.send_signal(signal.SIGSTOP)
            time.sleep(held)
            process.send_signal(signal.SIGCONT)
            stopped = False
            time.sleep(gap)
    finally:
        if stopped:
            process.send_signal(signal.SIGCONT)


class JackServer:
    """A server named for its purpose: JACK keeps a table of at most 8 servers
    and frees an entry whose server died (SIGKILL) only for a new server of
    the same name, so a name per run would fill the table for good."""

    def __init__(self, work, purpose, playback_ports=2, rate=RATE, period=256, shim=None, ppm=0, sync=False):
        """shim: the clock-scaling shim, preloaded into this server alone, to
        make its clock run ppm fast (negative: slow). sync: every client's
        cycle ends before the server's next begins (jackd -S), so that a
        client that runs late on a busy machine never reads the next cycle's
        frame time for its own."""
        self.name = f"{NAME_PREFIX}{purpose}"
        self.rate, self.period = rate, period
        self.env = dict(os.environ, JACK_DEFAULT_SERVER=self.name, JACK_NO_AUDIO_RESERVATION="1",
                        JACK_NO_START_SERVER="1", PLINKOTONE_SOUNDFONT=SOUNDFONT, XDG_RUNTIME_DIR=work,
                        ALSA_CARD="PlinkotoneNoSuchCard")  # neither a desktop server nor a sound card
        for variable in ("PLINKOTONE_OUTPUT", "ALSA_OUTPUT_PORTS"):
            self.env.pop(variable, None)
        server_env = dict(self.env)
        if shim is not None:
            server_env.update(LD_PRELOAD=shim, PLINKOTONE_CLOCK_PPM=str(ppm))
        # A server of the same name that is not this test's would answer its
        # clients (and the new jackd would end at once): said plainly instead.
        if jack_lsp(self.env) is not None:
            raise AssertionError(f"a JACK server named {self.name} is already running, not started by this test")
        command = ["jackd", *(["-S"] if sync else []), "-n", self.name, "-d", "dummy", "-r", str(rate), "-p",
                   str(period), "-P", str(playback_ports)]
        # What jackd says stays in work: the reason when it does not start.
        self.log = os.path.join(work, f"jackd-{purpose}.log")
        with open(self.log, "w", encoding="utf-8") as log:
            self.process = subprocess.Popen(command, env=server_env, stdout=log, stderr=subprocess.STDOUT)
        try:
            self.wait_for_port("system:capture_1")
        except BaseException:
            self.stop()
            raise

    def __enter__(self):
        return self

    def __exit__(self, *_):
        self.stop()

    def ports(self, connections=False):
        return jack_lsp(self.env, *(["-c"] if connections else [])) or ""

    def wait_for_port(self, port, seconds=30, client=None):
        """Until the server has the port; fails at once if this server has
        ended (a server of the same name that is not ours may answer), or if
        CLIENT, the process that is to make the port, has ended: with what it
        said, and on the time running out whether it still runs."""
        end = time.monotonic() + seconds
        while time.monotonic() < end:
            if self.process.poll() is not None:
                raise AssertionError(f"jackd -n {self.name} ended with status {self.process.returncode}:\n"
                                     f"{self.said()}")
            if port in self.ports().split():
                return
            if client is not None and client.poll() is not None:
                raise AssertionError(f"no JACK port {port}: its client ended with status {client.returncode}:\n"
                                     f"{said_by(client)}")
            time.sleep(0.02)
        fate = ""
        if client is not None:
            fate = f"\nits client still runs ({client_state(client)}); jackd said:\n{self.said()}"
        raise AssertionError(f"no JACK port {port}: {self.ports()}{fate}")

    def said(self):
        """The end of what jackd has written to its log."""
        with open(self.log, encoding="utf-8", errors="replace") as log:
            return log.read()[-2000:]

    def stop(self):
        processes.stop(self.process)


def said_by(process):
    """What an ended process with piped output wrote."""
    out, err = process.communicate(timeout=10)
    return (out or "") + (err or "")


def client_state(process):
    """Each thread of a running process with its scheduler state and the
    kernel function it waits in, as /proc shows them: where a client that
    never made its port is."""
    threads = []
    try:
        for task in sorted(os.listdir(f"/proc/{process.pid}/task")):
            base = f"/proc/{process.pid}/task/{task}"
            with open(f"{base}/stat", encoding="utf-8") as stat:
                name, rest = stat.read().split(" (", 1)[1].rsplit(")", 1)
            with open(f"{base}/wchan", encoding="utf-8") as wchan:
                threads.append(f"{name} {rest.split()[0]} in {wchan.read() or '-'}")
    except OSError as error:
        threads.append(str(error))
    # And the threads' stacks where a debugger is at hand.
    stacks = ""
    if shutil.which("gdb"):
        stacks = subprocess.run(["gdb", "-p", str(process.pid), "-batch", "-ex", "thread apply all bt"],
                                capture_output=True, text=True, timeout=60, check=False).stdout
        stacks = "\n" + "\n".join(line for line in stacks.splitlines() if line.startswith(("#", "Thread")))
    return "; ".join(threads) + stacks


class MidiDump:
    """jack_midi_dump -a (client midi-monitor): each message with its frame."""

    def __init__(self, server):
        self.process = subprocess.Popen(["jack_midi_dump", "-a"], env=server.env, stdout=subprocess.PIPE,
                                        stderr=subprocess.DEVNULL, text=True)
        try:
            server.wait_for_port("midi-monitor:input")
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Ends the dump unless messages() has."""
        processes.stop(self.process)

    def messages(self):
        """(bytes..., frame) per message, after the dump is stopped."""
        self.process.send_signal(signal.SIGINT)
        out, _ = self.process.communicate(timeout=10)
        found = []
        for line in out.splitlines():
            head, _, rest = line.partition(":")
            if not head.strip().isdigit():
                continue
            found.append((tuple(int(b, 16) for b in rest.split("note")[0].split()), int(head)))
        return found


SCALE = (("C 4", 60), ("D 4", 62), ("E 4", 64), ("F 4", 65), ("G 4", 67), ("A 4", 69), ("B 4", 71), ("C 5", 72))


def plain_tune(count):
    """A note string of `count` ordinary notes, and its messages as
    (status, data1, data2, unit): each note 50 units, the last twice."""
    notes = [SCALE[k % len(SCALE)] for k in range(count)]
    messages = [(0xC0, 24, None, 0)]
    for k, (_, number) in enumerate(notes):
        messages.append((0x90, number, 127, 50 * k))
        messages.append((0x90, number, 0, 50 * (k + 1) + (50 if k == count - 1 else 0)))
    return "".join(token for token, _ in notes), str(count), messages


def listed_messages(program, arguments, work):
    """(unit, bytes) of each message the program plays for ARGUMENTS, read
    from its own text listing (written into WORK)."""
    listing = os.path.join(work, "tune.txt")
    subprocess.run([program, *arguments], env=dict(os.environ, PLINKOTONE_OUTPUT=listing), capture_output=True,
                   check=True)
    messages, unit = [], 0
    with open(listing, encoding="utf-8") as f:
        for line in f:
            found = re.match(r"^\s*[\d.]+\s+(\d+)\s+((?:[0-9A-F]{2} ?)+)\s", line)
            if found:
                unit += int(found.group(1))
                messages.append((unit, tuple(int(b, 16) for b in found.group(2).split())))
    return messages


def seconds_to_playing(command, env):
    """Seconds from starting COMMAND until it says "Playing MIDI Sequence...",
    read as it comes; then it is stopped."""
    begin = time.monotonic()
    run = subprocess.Popen(command, env=env, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL)
    try:
        said = b""
        while b"Playing MIDI Sequence..." not in said:
            chunk = os.read(run.stdout.fileno(), 256)
            if not chunk:
                raise AssertionError(f"the run ended without playing: {said!r}")
            said += chunk
        return time.monotonic() - begin
    finally:
        processes.stop(run)


def signal_moments(start, tune_seconds, count, seed=35):
    """(signal, seconds from a run's start) for the signal sweeps: SIGTERM,
    then SIGINT, at COUNT moments each spread over the tune and 0.1 s after
    it from START, each with a jitter of its own (the same on every run), so
    that the windows just before and after each strike and each release are
    hit."""
    shuffle = random.Random(seed)
    for sent in (signal.SIGTERM, signal.SIGINT):
        for k in range(count):
            yield sent, start + (tune_seconds + 0.1) * (k + shuffle.random()) / count


def started_up_only(status, sent, said):
    """Whether a sweep's run ended at SENT's default before it said anything:
    the signal came while it still started up (a loaded machine, the
    sanitizers), before it took its signals or opened anything, which is
    right while nothing has gone out."""
    return status == -sent and said.strip() == ""


def as_bytes(message):
    status, data1, data2, _ = message
    return (status, data1) if data2 is None else (status, data1, data2)


def as_received(message):
    """An expected message as jack_probe gives it: always three bytes."""
    return tuple(0 if x is None else x for x in message[:3])


class Probe:
    """jack_probe (built in tests/): the server's real rate and the messages
    at probe:midi_in."""

    def __init__(self, probe, server, seconds=600, keep_messages=False):
        command = [probe, str(seconds)] + (["--messages"] if keep_messages else [])
        self.process = subprocess.Popen(command, env=server.env, stdout=subprocess.PIPE, text=True)
        self.messages = []
        try:
            assert self.process.stdout.readline().strip() == "ready"
        except BaseException:
            self.stop()
            raise

    def stop(self):
        """Ends the probe unless result() has."""
        processes.stop(self.process)

    def result(self):
        """The rate, its ppm, the messages' count; with keep_messages, each
        message as ((status, data1, data2), frame) in self.messages."""
        self.process.send_signal(signal.SIGINT)
        out, _ = self.process.communicate(timeout=10)
        lines = out.splitlines()
        rate, ppm, messages = lines[0].split()
        for line in lines[1:]:
            frame, *message = map(int, line.split())
            self.messages.append((tuple(message), frame))
        return float(rate), float(ppm), int(messages)


def frame_errors(received, expected, rate, shift=0, first=None):
    """Each message's distance in frames from its exact place: its unit at
    `rate` from the tune's first frame, plus `shift`."""
    first = received[0][1] if first is None else first
    return [(frame - first) - unit * rate // 100 - shift for (_, frame), (*_, unit) in zip(received, expected)]
