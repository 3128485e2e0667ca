"""The piano roll and the listings: how long the program takes to write them
and how large they are, for the riff and for the longest argument that Linux
passes (43,690 notes), and how long headless Chromium takes to render the
longest piano roll to a PNG.

    tune_pictures_bench.py PLINKOTONE [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 5
# 128 KiB is the most one argument may hold; 43,690 three-character notes fit
# (a scale, over and over).
LONGEST = ("C 4D 4E 4F 4G 4A 4B 4C 5" * 5461 + "C 4D 4", "43690")
TUNES = {"riff": [], "longest": list(LONGEST)}


def timed(command, env=None):
    start = time.perf_counter()
    subprocess.run(command, env=env, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL, check=True)
    return time.perf_counter() - start


def main():
    work = tempfile.mkdtemp()
    try:
        print(f"{'tune':8} {'output':6} {'median s':>9} {'size':>12}")
        for tune, args in TUNES.items():
            for ending in ("svg", "txt", "csv", "mid"):
                path = os.path.join(work, f"{tune}.{ending}")
                times = []
                for _ in range(RUNS):
                    if os.path.exists(path):
                        os.remove(path)
                    times.append(timed([PROGRAM, *args], dict(os.environ, PLINKOTONE_OUTPUT=path)))
                print(f"{tune:8} {ending:6} {statistics.median(times):9.3f} {os.path.getsize(path):12,d} bytes")
        chromium = shutil.which("chromium")
        if chromium:
            svg = os.path.join(work, "longest.svg")
            with open(svg, encoding="utf-8") as f:
                head = f.read(400)
            width = head.split('width="')[1].split('"')[0]
            height = head.split('height="')[1].split('"')[0]
            flags = ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--hide-scrollbars", "--user-data-dir=" + os.path.join(work, "profile"),
                     f"--window-size={round(float(width))},{round(float(height))}",
                     "--screenshot=" + os.path.join(work, "longest.png")]
            if os.geteuid() == 0:
                flags.append("--no-sandbox")
            seconds = timed([chromium, *flags, "file://" + svg])
            png = os.path.getsize(os.path.join(work, "longest.png"))
            print(f"Chromium renders the longest piano roll ({float(width):.0f} x {float(height):.0f} px) "
                  f"to a PNG in {seconds:.2f} s ({png:,d} bytes)")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
