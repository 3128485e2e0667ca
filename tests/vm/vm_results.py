"""The VM tests' shared reading of what the guest reports: one section per
scenario (status, stdout in base64, stderr, the probe's events)."""
import base64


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
            scenarios[name][part] += line + ("" if part == "stdout" else "\n")
    for scenario in scenarios.values():
        scenario["stdout"] = base64.b64decode(scenario["stdout"]).decode()
    return scenarios


def messages(events):
    return [(int(e[3]), int(e[4])) if e[1] in ("on", "off") else ("pgm", int(e[3])) for e in events]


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
