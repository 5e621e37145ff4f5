"""What the benchmarks share: a command timed as a whole process."""
import os
import subprocess
import tempfile
import time


def timed(command, stderr=subprocess.DEVNULL):
    """Runs a command: its output, wall seconds, processor seconds (user and system, to the
    microsecond: wait4's figures for /usr/bin/time, which include the command it waited for)
    and the command's peak memory (KiB, from /usr/bin/time). `stderr`: subprocess.STDOUT to
    keep the command's standard error with its output."""
    with tempfile.TemporaryFile("w+") as out, tempfile.NamedTemporaryFile("r") as peak:
        t0 = time.monotonic()
        child = subprocess.Popen(["/usr/bin/time", "-o", peak.name, "-f", "%M"] + command,
                                 stdout=out, stderr=stderr)
        _, _, usage = os.wait4(child.pid, 0)
        wall = time.monotonic() - t0
        child.returncode = 0
        out.seek(0)
        text = out.read()
        kib = int(peak.read().split()[-1])
    return text, wall, usage.ru_utime + usage.ru_stime, kib
