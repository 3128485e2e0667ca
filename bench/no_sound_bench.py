"""How long a machine without sound waits for its answer.

The default output, the list and the usage text, each run RUNS times in the
no-sound setting of tests/no_sound_test.py (a private XDG_RUNTIME_DIR,
PULSE_SERVER pointing at nothing, a JACK server name that no server has, a
private HOME with a ~/.jackdrc). Reports the median and worst wall time; the
goal is under 0.1 s for the default output's failure.

    no_sound_bench.py PLINKOTONE [RUNS]
"""
import os
import shutil
import statistics
import subprocess
import sys
import tempfile
import time

PROGRAM = sys.argv[1]
RUNS = int(sys.argv[2]) if len(sys.argv) > 2 else 20


def main():
    work = tempfile.mkdtemp(prefix="pk-bench-", dir="/tmp")
    try:
        runtime, home = os.path.join(work, "runtime"), os.path.join(work, "home")
        os.mkdir(runtime, 0o700)
        os.mkdir(home)
        with open(os.path.join(home, ".jackdrc"), "w") as rc:
            rc.write("/usr/bin/jackd -d dummy\n")
        base = {"PATH": "/usr/bin:/bin", "HOME": home, "XDG_RUNTIME_DIR": runtime,
                "PULSE_SERVER": "unix:" + os.path.join(work, "nothing"), "JACK_DEFAULT_SERVER": "plinkotone-bench-none"}
        cases = [("default output fails", {}, []), ("PLINKOTONE_OUTPUT=list", {"PLINKOTONE_OUTPUT": "list"}, []),
                 ("usage text", {}, ["--help"])]
        print(f"{'case':<26} {'median':>9} {'worst':>9}   ({RUNS} runs)")
        for name, extra, args in cases:
            times = []
            for _ in range(RUNS):
                start = time.perf_counter()
                subprocess.run([PROGRAM, *args], env=dict(base, **extra), stdout=subprocess.DEVNULL,
                               stderr=subprocess.DEVNULL, check=False)
                times.append(time.perf_counter() - start)
            print(f"{name:<26} {statistics.median(times) * 1000:7.1f} ms {max(times) * 1000:7.1f} ms")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
