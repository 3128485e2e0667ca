"""The VM tests' shared reading of what the guest reports: one section per
scenario (status, stdout in base64, stderr, the probe's events)."""
import base64
import gzip

# The timing suite plays the riff at a tempo factor of 2 (4.25 s): the same
# messages, chords and waits on the queue as at its own tempo, in half the
# time.
TIMING_TEMPO = 25


def riff(tempo=50):
    """(note, velocity, delay units) of the riff's 52 Note On messages."""
    half = []
    for _ in range(5):
        half += [(40, 127, 0), (47, 127, 0), (40, 0, tempo // 2), (47, 0, tempo // 2)]
    for note in (42, 43, 48):
        half += [(note, 127, 0), (note, 0, tempo)]
    return half + half[:-1] + [(48, 0, 2 * tempo)]


def parse(results):
    scenarios, name, part = {}, None, None
    for line in results.splitlines():
        if line.startswith("=== "):
            name = None if line == "=== end" else line[4:]
            if name:
                scenarios[name] = {"status": None, "stdout": "", "stderr": "", "events": []}
            part = None
        elif name is None:
            continue
        elif line.startswith("status ") and part is None:
            scenarios[name]["status"] = int(line.split()[1])
        elif line.startswith("--- "):
            part = line[4:]
        elif part == "events":
            scenarios[name]["events"].append(line.split())
        elif part:
            scenarios[name][part] = scenarios[name].get(part, "") + line + ("" if part == "stdout" else "\n")
    for scenario in scenarios.values():
        scenario["stdout"] = base64.b64decode(scenario["stdout"]).decode()
        # Long recordings come compressed (guest_timing.sh).
        if "events.gz" in scenario:
            text = gzip.decompress(base64.b64decode(scenario.pop("events.gz"))).decode()
            scenario["events"] = [line.split() for line in text.splitlines()]
    return scenarios


def messages(events):
    return [(int(e[3]), int(e[4])) if e[1] in ("on", "off") else ("pgm", int(e[3])) for e in events]


def arrived_after_exit(scenario):
    """The events stamped after the program had exited (ms after it)."""
    exited = int(scenario["exited"].split()[0])
    return [(int(e[0]) - exited) / 1e6 for e in scenario["events"] if int(e[0]) > exited]


def unreleased(events):
    """Notes struck more often than released, with how many times."""
    sounding = {}
    for note, velocity in messages(events)[1:]:
        sounding[note] = sounding.get(note, 0) + (1 if velocity else -1)
    return {note: count for note, count in sounding.items() if count != 0}


def places(times, delays):
    """How far each time (ms) is from its place in the schedule that the
    delays (10 ms units) make, counted from the first time."""
    out, at = [], 0
    for t, delay in zip(times, delays):
        at += delay * 10
        out.append((t - times[0]) - at)
    return out


def reference_noise(*runs):
    """The worst that the reference sender (seq_probe pace, the riff's waits
    on deadlines from its start) was off its place in these runs, in ms: what
    the emulator adds to any sender in this run."""
    worst = 0.0
    for run in runs:
        assert run["status"] == 0, run["stderr"]
        times = [int(e[0]) / 1e6 for e in run["events"]]
        assert len(times) == 52, f"the reference sender's riff: {len(times)} of 52 messages"
        worst = max([worst] + [abs(off) for off in places(times, [d for _, _, d in riff()])])
    return worst


def wait_bound(noise, allowance):
    """How far a message may be off its place: what the sender's path adds on
    its own (allowance, ms), plus twice the emulator's noise in this run."""
    return allowance + 2 * noise


def riff_length(tempo=TIMING_TEMPO):
    """The riff's length at that tempo (ms), from its first message after the
    opening chord to its last."""
    return sum(delay for _, _, delay in riff(tempo)[3:]) * 10


def riff_timing(events, tempo=TIMING_TEMPO):
    """How far each of the riff's Note On messages arrived from its place on
    the tune's grid (ms), counted from where the messages after the opening
    chord lie (the median of their places), not from the first: the opening
    chord leaves at the queue's first tick after its start, which an emulated
    CPU may hold up (once 1.3 ms, every later message on its place), and on
    the system timer it is a tick early or late as often as any other. The
    opening chord's own offset is the first two; also the spread of each
    chord's strikes (ms) and the length (ms) from the first message after the
    opening chord to the last: the opening chord is judged on its own, so
    that a first tick held up counts once, against its own bound, not again
    as a riff too short."""
    times = [int(e[0]) / 1e6 for e in events[1:]]
    off = places(times, [delay for _, _, delay in riff(tempo)])
    middle = sorted(off[2:])[len(off[2:]) // 2]
    off = [o - middle for o in off]
    chords = [abs(times[k + 1] - times[k]) for k, (_, velocity, delay) in enumerate(riff(tempo)[:-1])
              if velocity and riff(tempo)[k + 1][1] and riff(tempo)[k + 1][2] == 0]
    return off, chords, times[-1] - times[2]


# The reference's ticks (seq_probe reference ADDR TEMPO TICK_MS): channel 10.
TICK_CHANNEL = "9"


def without_ticks(events):
    return [e for e in events if not (e[1] == "on" and e[2] == TICK_CHANNEL)]


def tick_lateness(events, tick_ms):
    """(arrival ms, how late) of each of the reference's ticks, counted from
    their median: what the kernel's queue itself showed at each moment."""
    ticks = [int(e[0]) / 1e6 for e in events if e[1] == "on" and e[2] == TICK_CHANNEL]
    off = [t - k * tick_ms for k, t in enumerate(ticks)]
    middle = sorted(off)[len(off) // 2] if off else 0
    return [(t, o - middle) for t, o in zip(ticks, off)]


def ticks_near(arrival, ticks, tick_ms):
    """The reference's ticks (arrival, lateness) that arrived about when a
    message did, at `arrival` (ms): within two and a half ticks, and 3 ms."""
    window = max(3.0, 2.5 * tick_ms)
    return [(t, o) for t, o in ticks if abs(t - arrival) <= window]


def local_bound(arrival, ticks, allowance, noise, tick_ms):
    """The bound for a message that arrived at `arrival` (ms): the
    condition's allowance plus the reference's worst, or, where the queue's
    own ticks arriving about then were later than that (the emulator held
    the timer up), plus their lateness and one tick's interval."""
    local = max([abs(o) for _, o in ticks_near(arrival, ticks, tick_ms)], default=0.0)
    return allowance + (local + tick_ms if local > noise else noise)


def percentile(values, p):
    ordered = sorted(values)
    return ordered[min(len(ordered) - 1, int(round(p / 100 * (len(ordered) - 1))))]


def timing_bounds(reference_runs, grid=1.0, chord=0.5, length=2.0, opening=5.0):
    """The bounds for the riff's timing in this run: `grid` ms from the grid,
    the chord's notes within `chord` ms of each other and `length` ms on the
    length, each widened by the worst that the kernel's own queue (the
    reference sender, whose whole riff is queued before it starts) showed in
    the same condition: what the emulator adds is not the program's. Prints
    them."""
    noise = chord_noise = length_noise = opening_noise = 0.0
    for events in reference_runs:
        off, chords, total = riff_timing(events)
        noise = max(noise, max(abs(o) for o in off[2:]))
        opening_noise = max(opening_noise, max(abs(o) for o in off[:2]))
        chord_noise = max(chord_noise, max(chords))
        length_noise = max(length_noise, abs(total - riff_length()))
    bounds = {"grid": grid + noise, "chord": chord + chord_noise, "length": length + length_noise,
              "opening": opening + opening_noise, "allowance": grid, "noise": noise}
    print("timing bounds: grid %.2f ms, chord %.2f ms, length %.2f ms, opening chord %.2f ms (%g / %g / %g / %g ms "
          "plus the reference's worst: %.2f / %.2f / %.2f / %.2f ms over %d runs)"
          % (bounds["grid"], bounds["chord"], bounds["length"], bounds["opening"], grid, chord, length, opening, noise,
             chord_noise, length_noise, opening_noise, len(reference_runs)))
    return bounds


def timing_figures(runs):
    """median / p99 / max of |off the grid| (ms) over every message of these runs."""
    off = [abs(o) for events in runs for o in riff_timing(events)[0][2:]]
    return percentile(off, 50), percentile(off, 99), max(off)
