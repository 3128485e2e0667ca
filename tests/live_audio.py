"""Live audio against a file render of the same tune: where each strike
landed, and the gaps. Shared by the live synthesizer's tests and benchmark.

A strike is found by matching a 60 ms window of the render, starting at the
strike's frame, against the recording (normalised cross-correlation); the
first strike is searched for widely, every later one near where the first
puts it. A dropout is a run of exact digital silence longer than 1 ms
inside the tune, where a sound server fills what a client did not deliver.
"""
import numpy as np

RATE = 44100
UNIT = 441
WINDOW = RATE * 60 // 1000
RIFF_STRIKE_UNITS = [50 * k for k in range(5)] + [250, 300, 350]
RIFF_STRIKE_UNITS += [400 + u for u in RIFF_STRIKE_UNITS]
RIFF_UNITS = 850
# The riff at twice its tempo, for the tests that play it many times: every
# strike of its chords and single notes, in half the time. A note lasts 25
# units (a chord's two releases 12 apart), the last one 50.
RIFF_NOTES = "Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2Ch2E 2B 2F#2G 2C 3" * 2
FAST_RIFF = (RIFF_NOTES, "26", "2")
FAST_RIFF_STRIKE_UNITS = [24 * k for k in range(6)] + [145, 170]
FAST_RIFF_STRIKE_UNITS += [195 + u for u in FAST_RIFF_STRIKE_UNITS]
FAST_RIFF_UNITS = 415


def mono(frames):
    return frames.astype(float).mean(axis=1)


def best_lag(signal, template, centre, reach):
    """Frame in signal, within centre +- reach, where template fits best, and the fit (0..1)."""
    start = max(0, centre - reach)
    segment = signal[start:centre + reach + len(template)]
    if len(segment) < len(template):
        return None, 0.0
    dots = np.correlate(segment, template, mode="valid")
    energy = np.concatenate(([0.0], np.cumsum(segment ** 2)))
    norms = np.sqrt(energy[len(template):] - energy[:-len(template)]) * np.linalg.norm(template) + 1e-9
    scores = dots / norms
    k = int(np.argmax(scores))
    return start + k, float(scores[k])


def first_sound(samples, level=32):
    loud = np.flatnonzero(np.abs(samples) > level)
    return int(loud[0]) if len(loud) else 0


def compare(recording, render, strike_units=RIFF_STRIKE_UNITS, reach_ms=150):
    """Offsets in ms of each strike in recording against render, relative to
    the first strike, with the fit of each; and where the tune starts. Each
    strike after the first is looked for within reach_ms of its place."""
    rec, ref = mono(recording), mono(render)
    templates = [ref[u * UNIT:u * UNIT + WINDOW] for u in strike_units]
    # The tune's chords sound alike: the first strike is looked for where
    # the recording first makes a sound, not anywhere.
    rough = first_sound(rec) - (first_sound(ref) - strike_units[0] * UNIT)
    first, first_fit = best_lag(rec, templates[0], max(rough, 0), RATE * 60 // 1000)
    offsets, fits = [0.0], [first_fit]
    for u, template in zip(strike_units[1:], templates[1:]):
        expected = first + (u - strike_units[0]) * UNIT
        found, fit = best_lag(rec, template, expected, RATE * reach_ms // 1000)
        offsets.append(float("nan") if found is None else (found - expected) * 1000 / RATE)
        fits.append(fit)
    return offsets, fits, first


def dropouts(recording, render, start, units=RIFF_UNITS, shortest=RATE // 1000):
    """(start frame, length) of every run of exact silence over 1 ms from start
    to the tune's end where the render, at the same place, is not near silent
    (a quiet tail rounds to zero in 16 bits around its zero crossings)."""
    inside = recording[start:start + units * UNIT]
    silent = np.all(inside == 0, axis=1).astype(np.int8)
    edges = np.diff(np.concatenate(([0], silent, [0])))
    starts, ends = np.flatnonzero(edges == 1), np.flatnonzero(edges == -1)
    gaps = []
    for a, b in zip(starts, ends):
        if b - a > shortest and np.abs(render[a:b].astype(int)).max(initial=0) > 16:
            gaps.append((int(a) + start, int(b - a)))
    return gaps


def read_raw(path):
    return np.fromfile(path, dtype="<i2").reshape(-1, 2)


def read_wav(path):
    import wave
    with wave.open(path) as w:
        assert (w.getnchannels(), w.getframerate(), w.getsampwidth()) == (2, RATE, 2)
        return np.frombuffer(w.readframes(w.getnframes()), dtype="<i2").reshape(-1, 2)
