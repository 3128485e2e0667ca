"""Ending what a test started, by its pid, whatever the test met."""
import signal
import subprocess


def stop(process, timeout=10):
    """Ends a child process and waits for it: SIGTERM (and SIGCONT, for one
    that a test stopped), then SIGKILL if it is still there after timeout
    seconds. Nothing happens to one that has already ended."""
    if process is None:
        return
    if process.poll() is None:
        for sent in (signal.SIGTERM, signal.SIGCONT):
            try:
                process.send_signal(sent)
            except ProcessLookupError:
                pass
        try:
            process.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            process.kill()
            process.wait()
    for stream in (process.stdin, process.stdout, process.stderr):
        if stream is not None:
            try:
                stream.close()
            except OSError:  # a pipe whose reader has gone
                pass
