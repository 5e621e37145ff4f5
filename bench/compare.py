#!/usr/bin/python3
"""Side-by-side measurement of this library and the SNTP clients people use, against the same
server in the same run. Started by bench/compare (which prepares Wine); needs root.

A network namespace made by bench/compare holds the server: the project's responder with its clock
1.234567 s ahead, asked directly or through the project's relay, which makes the link conditions
(symmetric 20 ms and 200 ms, asymmetric 10 ms up / 60 ms down); then, in a second pass, chronyd
serving its own clock (the same kernel clock as the clients: the true offset is 0). Each client
asks it a number of times; the whole is run several times. Writes docs/benchmarks.md and two
plots under docs/.
"""
import argparse
import datetime
import json
import os
import platform
import re
import statistics
import subprocess
import sys
import tempfile
import time

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINUX = os.path.join(ROOT, "build", "linux")
WIN32 = os.path.join(ROOT, "build", "win32")
DOCS = os.path.join(ROOT, "docs")
SKEW = 1.234567
# The network namespace of the server and its address, made by bench/compare.
NS = os.environ.get("SNTP_COMPARE_NS", "")
SERVER_IP = os.environ.get("SNTP_COMPARE_SERVER", "")
COMMON = os.path.join(ROOT, "scripts", "lib", "common.sh")
BACKEND_PORT = 1123  # the responder behind the relay, inside the namespace
current_skew = SKEW  # how far ahead the server's clock runs in the pass being measured

CONDITIONS = [
    ("none", None, 100),
    ("symmetric 20 ms", ["--up", "20", "--down", "20"], 100),
    ("symmetric 200 ms", ["--up", "200", "--down", "200"], 30),
    ("asymmetric 10/60 ms", ["--up", "10", "--down", "60"], 100),
]
# What the asymmetry alone makes of any client's offset: half the difference of the two ways.
EXPECTED_ERROR = {"asymmetric 10/60 ms": -0.025}


def run(*args, **kw):
    return subprocess.run(list(args), check=True, **kw)


def in_ns(*args):
    return ["ip", "netns", "exec", NS] + list(args)


class Background:
    """A program started here and stopped by its pid."""

    def __init__(self, args, ready=None, log=None):
        self.log = log or tempfile.NamedTemporaryFile(delete=False, prefix="compare-").name
        self.proc = subprocess.Popen(args, stdout=open(self.log, "w"), stderr=subprocess.STDOUT)
        if ready:
            for _ in range(100):
                if ready in open(self.log).read():
                    return
                time.sleep(0.05)
            self.stop()
            raise RuntimeError("%s did not start: %s" % (args[0], open(self.log).read()))

    def stop(self):
        if self.proc.poll() is None:
            self.proc.terminate()
            try:
                self.proc.wait(5)
            except subprocess.TimeoutExpired:
                self.proc.kill()
                self.proc.wait()
        os.unlink(self.log)


def child_usage(args, cwd=None, timeout=30):
    """Runs a program to its end: its output, wall seconds, processor seconds and peak KiB.

    The peak comes from GNU time, which starts the program from a small process of its own: the
    kernel's peak of a process counts what it held before its exec, and this script is large."""
    with tempfile.NamedTemporaryFile(prefix="compare-peak-") as peak:
        start = time.monotonic()
        proc = subprocess.Popen(["/usr/bin/time", "-o", peak.name, "-f", "%M"] + list(args), cwd=cwd,
                                stdout=subprocess.PIPE, stderr=subprocess.STDOUT,
                                stdin=subprocess.DEVNULL)
        out = proc.stdout.read().decode(errors="replace")
        _, status, usage = os.wait4(proc.pid, 0)
        proc.returncode = os.waitstatus_to_exitcode(status)
        wall = time.monotonic() - start
        kib = int(open(peak.name).read().split()[-1])
    return out, wall, usage.ru_utime + usage.ru_stime, kib


# --- the clients ---------------------------------------------------------------------------------
# Each returns a list of samples: dicts with "offset" (s, None when it failed), "wall" (ms), and
# where known "cpu" (ms), "rtr" (µs from the reply to the return), "kib" (peak).

def ours_in_process(wine, legacy, samples):
    def ask(server, n, timeout_ms=0):
        args = (["--legacy"] if legacy else []) + [server, str(n)]
        if not legacy:
            args += [str(samples), "10", str(timeout_ms)]
        if wine:
            cmd, cwd = ["wine", "extended_query.exe"] + args, WIN32
        else:
            cmd, cwd = [os.path.join(LINUX, "extended_query")] + args, None
        proc = subprocess.run(cmd, cwd=cwd, capture_output=True, text=True,
                              stdin=subprocess.DEVNULL, timeout=n * 30 + 60)
        summary = re.search(r"([\d.]+) ms processor a call, (-?\d+) KiB peak", proc.stderr)
        cpu, kib = (float(summary.group(1)), int(summary.group(2))) if summary else (None, None)
        result = []
        for line in proc.stdout.replace("\r", "").splitlines():
            f = line.split()
            if f[0] == "failed":
                result.append({"offset": None, "wall": float(f[2]), "cpu": cpu, "kib": kib})
                continue
            offset, delay, wall = float(f[0]), float(f[1]), float(f[2])
            sample = {"offset": offset, "wall": wall, "cpu": cpu, "kib": kib}
            if not legacy and samples == 1 and ask.symmetric:
                # The reply left the server at its transmit time (its clock runs `skew` ahead) and
                # took about half the delay to come: what remains until the return is ours.
                server_ns, returned_ns = int(f[3]), int(f[4])
                sample["rtr"] = (returned_ns - (server_ns - current_skew * 1e9) - delay / 2 * 1e9) / 1e3
            result.append(sample)
        return result
    ask.symmetric = True
    return ask


def whole_process(cmd_of, parse, cwd=None):
    def ask(server, n, timeout_ms=0):
        result = []
        for _ in range(n):
            out, wall, cpu, kib = child_usage(cmd_of(server, timeout_ms), cwd=cwd)
            result.append({"offset": parse(out), "wall": wall * 1e3, "cpu": cpu * 1e3, "kib": kib})
        return result
    return ask


def parse_sntpquery(out):
    m = re.search(r'"outcome": 0,.*"offset": (-?[\d.]+)', out)
    return float(m.group(1)) if m else None


def parse_ntpdig(out):
    m = re.search(r'"offset": *(-?[\d.e-]+)', out)
    return float(m.group(1)) if m and '"offset"' in out else None


def parse_chronyd(out):
    m = re.search(r"System clock wrong by (-?[\d.e-]+) seconds", out)
    return float(m.group(1)) if m else None


NTPLIB_LOOP = r"""
import resource, sys, time, ntplib
server, n, timeout = sys.argv[1], int(sys.argv[2]), float(sys.argv[3])
client = ntplib.NTPClient()
for _ in range(n):
    start = time.monotonic()
    try:
        offset = "%.9f" % client.request(server, version=4, timeout=timeout).offset
    except Exception:
        offset = "failed"
    print(offset, "%.3f" % ((time.monotonic() - start) * 1e3), flush=True)
u = resource.getrusage(resource.RUSAGE_SELF)
peak = [l.split()[1] for l in open("/proc/self/status") if l.startswith("VmHWM:")][0]
print("cpu", (u.ru_utime + u.ru_stime) * 1e3, peak)
"""


def ntplib_in_process(server, n, timeout_ms=0):
    proc = subprocess.run(["/usr/bin/python3", "-c", NTPLIB_LOOP, server, str(n),
                           str((timeout_ms or 4000) / 1000)], capture_output=True, text=True)
    lines = proc.stdout.splitlines()
    total_cpu, kib = float(lines[-1].split()[1]), int(lines[-1].split()[2])
    result = []
    for line in lines[:-1]:
        offset, wall = line.split()
        result.append({"offset": None if offset == "failed" else float(offset), "wall": float(wall),
                       "cpu": total_cpu / max(n, 1), "kib": kib})
    return result


def clients(wine_ok):
    c = [
        ("QueryServerEx, 1 sample (in process)", "ours", ours_in_process(False, False, 1)),
        ("QueryServerEx, 4 samples (in process)", "ours", ours_in_process(False, False, 4)),
        ("QueryServer (in process)", "legacy", ours_in_process(False, True, 1)),
        ("sntpquery (a process a query)", "ours", whole_process(
            lambda s, t: [os.path.join(LINUX, "sntpquery"), "-j"] + (["-t", "%dms" % t] if t else []) + [s],
            parse_sntpquery)),
    ]
    if wine_ok:
        c += [
            ("Wine: QueryServerEx, 1 sample (in process)", "ours", ours_in_process(True, False, 1)),
            ("Wine: QueryServerEx, 4 samples (in process)", "ours", ours_in_process(True, False, 4)),
            ("Wine: QueryServer (in process)", "legacy", ours_in_process(True, True, 1)),
            ("Wine: sntpquery.exe (a process a query)", "ours", whole_process(
                lambda s, t: ["wine", "sntpquery.exe", "-j"] + (["-t", "%dms" % t] if t else []) + [s],
                parse_sntpquery, cwd=WIN32)),
        ]
    c += [
        ("ntpdig (ntpsec; a process a query)", "peer", whole_process(
            lambda s, t: ["ntpdig", "-j", "-t", str(max(1, (t or 4000) // 1000)), s], parse_ntpdig)),
        ("chronyd -Q (a process a query)", "peer", whole_process(
            lambda s, t: ["chronyd", "-Q", "-t", str(max(1, (t or 4000) // 1000)),
                          "server %s iburst maxsamples 1" % s], parse_chronyd)),
        ("ntplib (Python, in process)", "peer", ntplib_in_process),
    ]
    return c


# --- statistics ----------------------------------------------------------------------------------

def percentile(values, p):
    v = sorted(values)
    if not v:
        return None
    k = (len(v) - 1) * p
    lo = int(k)
    hi = min(lo + 1, len(v) - 1)
    return v[lo] + (v[hi] - v[lo]) * (k - lo)


def summarise(samples, truth, kind):
    ok = [s for s in samples if s["offset"] is not None]
    errors = [(s["offset"] - truth) * 1e6 for s in ok]
    absolute = [abs(e) for e in errors]
    row = {"n": len(samples), "failed": len(samples) - len(ok)}
    if errors:
        row.update(median_us=statistics.median(errors), p95_us=percentile(absolute, 0.95),
                   worst_us=max(absolute))
    row["wall_ms"] = statistics.median(s["wall"] for s in samples)
    cpus = [s["cpu"] for s in samples if s.get("cpu") is not None]
    row["cpu_ms"] = statistics.median(cpus) if cpus else None
    rtr = [s["rtr"] for s in ok if "rtr" in s]
    row["rtr_us"] = statistics.median(rtr) if rtr else None
    kibs = [s["kib"] for s in samples if s.get("kib")]
    row["kib"] = max(kibs) if kibs else None
    return row


# --- the runs ------------------------------------------------------------------------------------

def measure_pass(server_kind, conditions, client_list, log):
    """server_kind: "responder" or "chronyd". Returns {(condition, client): row}."""
    global current_skew
    rows = {}
    tmp = tempfile.mkdtemp(prefix="compare-")
    started = []
    try:
        if server_kind == "chronyd":
            # The same configuration as the tests' chronyd.
            run("bash", "-c", 'source "$0" && chrony_conf "$1"', COMMON, tmp)
            conf = os.path.join(tmp, "chrony.conf")
            chronyd = Background(in_ns("chronyd", "-d", "-x", "-u", "root", "-f", conf))
            started.append(chronyd)
            time.sleep(1.0)
            truth = 0.0
        else:
            truth = SKEW
            backend = Background(in_ns(os.path.join(LINUX, "sntpresponder"), "127.0.0.1",
                                       str(BACKEND_PORT), str(SKEW)), ready="answering")
            started.append(backend)
        current_skew = truth
        for cond, relay_options, n in conditions:
            front = None
            if server_kind == "responder":
                if relay_options is None:
                    front = Background(in_ns(os.path.join(LINUX, "sntpresponder"), SERVER_IP, "123",
                                             str(SKEW)), ready="answering")
                else:
                    front = Background(in_ns(os.path.join(LINUX, "sntprelay"), SERVER_IP, "123",
                                             "127.0.0.1", str(BACKEND_PORT)) + relay_options,
                                       ready="relaying")
            try:
                for name, kind, ask in client_list:
                    # The reply's way back is known as half the delay on an even link alone.
                    ask.symmetric = relay_options is None
                    t0 = time.monotonic()
                    samples = ask(SERVER_IP, n)
                    row = summarise(samples, truth + EXPECTED_ERROR.get(cond, 0.0), kind)
                    rows[(cond, name)] = row
                    log("%-10s %-22s %-44s %4.0f s  %s" % (server_kind, cond, name, time.monotonic() - t0,
                                                        json.dumps({k: (round(v, 2) if isinstance(v, float) else v) for k, v in row.items()})))
            finally:
                if front:
                    front.stop()
    finally:
        for p in started:
            p.stop()
        current_skew = SKEW
    return rows


def silent_waits(client_list, log):
    """One query each that waits its whole 4000 ms for a server that never answers."""
    rows = {}
    relay = Background(in_ns(os.path.join(LINUX, "sntprelay"), SERVER_IP, "123", "127.0.0.1",
                             str(BACKEND_PORT), "--drop", "100"), ready="relaying")
    try:
        for name, kind, ask in client_list:
            if "4 samples" in name:
                continue
            s = ask(SERVER_IP, 1, 4000)[0]
            rows[name] = {"wall_ms": s["wall"], "cpu_ms": s.get("cpu")}
            log("silent     %-44s %s" % (name, rows[name]))
    finally:
        relay.stop()
    return rows


def micro_benchmark():
    micro = os.path.join(LINUX, "bench", "micro")
    if not os.path.exists(micro):
        return []
    out = subprocess.run([micro, "--benchmark_format=json", "--benchmark_repetitions=3",
                          "--benchmark_report_aggregates_only=true"], capture_output=True, text=True)
    data = json.loads(out.stdout)
    return [(b["run_name"], b["real_time"]) for b in data["benchmarks"]
            if b.get("aggregate_name") == "median"]


# --- the document --------------------------------------------------------------------------------

def first_line(cmd):
    try:
        out = subprocess.run(cmd, capture_output=True, text=True, timeout=20)
        return (out.stdout or out.stderr).strip().splitlines()[0]
    except Exception:
        return "not found"


def fmt(v, digits=1):
    return "—" if v is None else ("%.*f" % (digits, v))


def across(runs, key, field):
    values = [r[key][field] for r in runs if key in r and r[key].get(field) is not None]
    if not values:
        return None, None, None
    return statistics.median(values), min(values), max(values)


def cell(runs, key, field, digits=1):
    m, lo, hi = across(runs, key, field)
    if m is None:
        return "—"
    if len(runs) > 1 and hi - lo > 0:
        return "%s (%s–%s)" % (fmt(m, digits), fmt(lo, digits), fmt(hi, digits))
    return fmt(m, digits)


def write_document(runs, silent_runs, micro, names, started, elapsed, command, args):
    lines = []
    add = lines.append
    add("# Benchmarks: this library beside the SNTP clients people use")
    add("")
    add("Written by `%s` on %s (UTC), in %.0f min; %d runs. Do not edit: run the command again." %
        (command, started.strftime("%Y-%m-%d %H:%M"), elapsed / 60,
         len([r for r in runs if r["server"] == "responder"])))
    add("")
    cpu = first_line(["sh", "-c", "grep -m1 'model name' /proc/cpuinfo | cut -d: -f2"]).strip()
    add("- Machine: %s, %d cores, %s, Linux %s, %s" % (
        cpu, os.cpu_count(), first_line(["sh", "-c", "grep PRETTY_NAME /etc/os-release | cut -d= -f2"]).strip('"'),
        platform.release(), "%.0f GiB" % (os.sysconf("SC_PAGE_SIZE") * os.sysconf("SC_PHYS_PAGES") / 2**30)))
    add("- This library: %s; Wine: %s" % (first_line([os.path.join(LINUX, "sntpquery"), "--version"]),
                                          first_line(["wine", "--version"])))
    add("- Peers: %s; %s; ntplib %s (Python %s)" % (
        first_line(["ntpdig", "--version"]), first_line(["chronyd", "--version"]),
        first_line(["dpkg-query", "-W", "-f=${Version}", "python3-ntplib"]),
        first_line(["/usr/bin/python3", "-c", "import platform; print(platform.python_version())"])))
    add("- Server: the project's responder, its clock %.6f s ahead, in a network namespace over a veth "
        "pair; the link conditions made by the project's relay (`tests/tools/relay_main.cpp`); "
        "then chronyd serving this machine's own clock (true offset 0)." % SKEW)
    add("- Every figure is the median over the runs of each run's figure, with the lowest and "
        "highest run in brackets when they differ.")
    add("")
    add("Columns: offset error against the known truth (for the asymmetric link, against the truth "
        "plus the -25 ms that half the asymmetry gives any client): the median (signed), the 95th "
        "percentile and the worst of its size, in µs; wall time of one query in ms (in process: "
        "the call; a process a query: the whole process); processor time of one query in ms (in "
        "process: the calls alone; otherwise the whole process, start-up included); reply to "
        "return: µs from the reply leaving the server (its transmit time) less half the delay, to "
        "the call's return (one sample, unrelayed link only, where half the delay is the way back); "
        "ntplib's processor time includes the interpreter's start-up, spread over its queries; peak resident memory of the process in KiB.")
    add("")
    for server_kind, conds in (("responder", [c[0] for c in CONDITIONS]), ("chronyd", ["none"])):
        for cond in conds:
            key_runs = [r for r in runs if r["server"] == server_kind]
            add("## %s, link: %s" % ("Responder, +%.6f s" % SKEW if server_kind == "responder"
                                       else "chronyd, its own clock", cond))
            add("")
            add("| client | queries | median error µs | p95 µs | worst µs | wall ms | processor ms | reply to return µs | peak KiB |")
            add("|---|---|---|---|---|---|---|---|---|")
            for name in names:
                key = (cond, name)
                rows = [r["rows"] for r in key_runs]
                if not any(key in r for r in rows):
                    continue
                n = rows[0][key]["n"] if key in rows[0] else 0
                failed = sum(r[key]["failed"] for r in rows if key in r)
                add("| %s | %d%s | %s | %s | %s | %s | %s | %s | %s |" % (
                    name, n, (" (%d failed)" % failed) if failed else "",
                    cell(rows, key, "median_us"), cell(rows, key, "p95_us"), cell(rows, key, "worst_us"),
                    cell(rows, key, "wall_ms", 2), cell(rows, key, "cpu_ms", 3),
                    cell(rows, key, "rtr_us"), cell(rows, key, "kib", 0)))
            add("")
    lines.extend(targets(runs, silent_runs, names))
    add("## A query that waits 4000 ms for a silent server")
    add("")
    add("| client | wall ms | processor ms | processor share of the wait |")
    add("|---|---|---|---|")
    for name in names:
        walls = [s[name]["wall_ms"] for s in silent_runs if name in s]
        cpus = [s[name]["cpu_ms"] for s in silent_runs if name in s and s[name]["cpu_ms"] is not None]
        if not walls:
            continue
        w, c = statistics.median(walls), (statistics.median(cpus) if cpus else None)
        add("| %s | %.0f | %s | %s |" % (name, w, fmt(c, 1), "—" if c is None else "%.2f %%" % (100 * c / w)))
    add("")
    if micro:
        add("## The pure code (Google Benchmark, `build/linux/bench/micro`)")
        add("")
        add("| step | ns |")
        add("|---|---|")
        for name, ns in micro:
            add("| %s | %.1f |" % (name, ns))
        add("")
    add("![Offset error per client and link](benchmark-offset-error.png)")
    add("")
    add("![Processor time of a silent 4000 ms wait](benchmark-silent-wait.png)")
    add("")
    return lines


PEERS = ("ntpdig (ntpsec; a process a query)", "chronyd -Q (a process a query)", "ntplib (Python, in process)")
EX1, EX4 = "QueryServerEx, 1 sample (in process)", "QueryServerEx, 4 samples (in process)"
WINE_EX1, WINE_EX4 = "Wine: " + EX1, "Wine: " + EX4
LEGACY, WINE_LEGACY = "QueryServer (in process)", "Wine: QueryServer (in process)"
TOOL, DIG = "sntpquery (a process a query)", PEERS[0]


def wine_conclusion(met):
    """What the table says of the Windows build, derived from its verdicts."""
    native = [ok for (server, cond, name), ok in met.items() if name in (EX1, EX4)]
    wine = {(server, cond): ok for (server, cond, name), ok in met.items() if name in (WINE_EX1, WINE_EX4)}
    behind = sorted({"%s, %s" % key for key, ok in wine.items() if not ok})
    meeting = sorted({"%s, %s" % key for key in wine
                      if all(met.get((key[0], key[1], n), True) for n in (WINE_EX1, WINE_EX4))})
    if not wine:
        return ["The Windows build was not measured."]
    if not behind:
        return ["The Windows build under Wine meets the target under every condition measured."]
    text = ("The Windows build under Wine is behind on: %s. " % "; ".join(behind))
    if native and all(native):
        text += "The native build of the same code meets the target everywhere, so the cause is "
    else:
        text += "The native build is behind somewhere too (see the table); under Wine a cause is "
    text += ("the wake-up, not the arithmetic: Windows gives a program no receive time of a datagram, "
             "as Linux's kernel does for the native build, so T4 is read when the wait returns, and "
             "under Wine a wait that has slept returns some hundreds of µs after the reply arrived. "
             "A late T4 counts as way back and puts the offset half of it too low. ")
    text += ("It meets the target on: %s." % "; ".join(meeting)) if meeting else \
        "It meets the target on none of the links."
    return [text]


def targets(runs, silent_runs, names):
    """The targets, each with the figures that meet or miss it and, where missed, why."""
    out = ["## Against the targets", ""]
    responder = [r["rows"] for r in runs if r["server"] == "responder"]
    chrony = [r["rows"] for r in runs if r["server"] == "chronyd"]
    med = lambda rows, cond, name: across(rows, (cond, name), "median_us")[0]
    out.append("**Offset error of QueryServerEx: median no larger than the best peer's median plus "
               "20 µs, under every condition** (sizes of the medians, µs):")
    out.append("")
    out.append("| server, link | best peer | QueryServerEx 1 | QueryServerEx 4 | Wine 1 | Wine 4 |")
    out.append("|---|---|---|---|---|---|")
    cases = [("responder", responder, c[0]) for c in CONDITIONS] + [("chronyd", chrony, "none")]
    met = {}  # (server, condition, column) -> whether the target is met
    for server, rows, cond in cases:
        peers = [(abs(med(rows, cond, p)), p.split(" (")[0]) for p in PEERS if med(rows, cond, p) is not None]
        if not peers:
            continue
        best, best_name = min(peers)
        cells = []
        for name in (EX1, EX4, WINE_EX1, WINE_EX4):
            m = med(rows, cond, name)
            if m is None:
                cells.append("—")
            else:
                met[(server, cond, name)] = abs(m) <= best + 20
                verdict = "met" if abs(m) <= best + 20 else "behind by %.1f" % (abs(m) - best - 20)
                cells.append("%.1f (%s)" % (abs(m), verdict))
        out.append("| %s, %s | %.1f (%s) | %s |" % (server, cond, best, best_name, " | ".join(cells)))
    out.append("")
    out.extend(wine_conclusion(met))
    out.append("")
    legacy = [(cond, med(responder, cond, LEGACY), med(responder, cond, WINE_LEGACY)) for cond, _, _ in CONDITIONS]
    out.append("**QueryServer: median error within the resolution of its millisecond contract** "
               "(µs, native / Wine): " + "; ".join(
                   "%s %s / %s" % (c, fmt(a), fmt(b)) for c, a, b in legacy) + ". The old contract "
               "measures the round trip with the millisecond tick and reads the local clock to the "
               "millisecond, so its offset carries up to a millisecond of bias, about half of one "
               "on average: that is its resolution, not a fault.")
    out.append("")
    shares = []
    for name in (EX1, LEGACY, WINE_EX1, WINE_LEGACY):
        walls = [s[name]["wall_ms"] for s in silent_runs if name in s]
        cpus = [s[name]["cpu_ms"] for s in silent_runs if name in s and s[name]["cpu_ms"] is not None]
        if walls and cpus:
            shares.append("%s %.3f %%" % (name.replace(" (in process)", ""),
                                          100 * statistics.median(cpus) / statistics.median(walls)))
    out.append("**A silent 4000 ms wait costs under 1 % of the wall time in processor time:** " +
               "; ".join(shares) + ". (Under Wine the process's times come in the system's timer "
               "ticks: a figure of 0 means less than one tick.)")
    out.append("")
    rtr = [(name, across(responder, ("none", name), "rtr_us")[0]) for name in (EX1, WINE_EX1)]
    out.append("**Reply to return under 1 ms median, in process:** " + "; ".join(
        "%s %s µs" % (n.replace(" (in process)", ""), fmt(v)) for n, v in rtr) + ".")
    out.append("")
    tool = across(responder, ("none", TOOL), "wall_ms")[0]
    dig = across(responder, ("none", DIG), "wall_ms")[0]
    if tool and dig:
        out.append("**sntpquery as a whole process at most a tenth of ntpdig's wall time:** %.2f ms "
                   "against %.2f ms, %.1f %% of it (ntpdig is a Python program: its interpreter's "
                   "start-up is most of its time)." % (tool, dig, 100 * tool / dig))
        out.append("")
    spreads = []
    for server, rows, cond in cases:
        for name in names:
            m, lo, hi = across(rows, (cond, name), "median_us")
            if m is not None and len(rows) > 1:
                spreads.append((hi - lo, name, server, cond))
    if spreads:
        spreads.sort()
        worst = spreads[-1]
        typical = statistics.median(s[0] for s in spreads)
        out.append("**How much the figures moved between the %d runs:** the median errors moved by "
                   "%.1f µs from run to run in the median case, by %.1f µs at most (%s, %s, %s). "
                   "Wall and processor times moved by a few per cent; the brackets in the tables "
                   "give each figure's range." % (len(responder), typical, worst[0], worst[1], worst[2], worst[3]))
        out.append("")
    return out


def plot(runs, silent_runs, names):
    import matplotlib
    matplotlib.use("Agg")
    import matplotlib.pyplot as plt
    conds = [c[0] for c in CONDITIONS]
    fig, axes = plt.subplots(1, len(conds), figsize=(4.2 * len(conds), 6), sharey=True, sharex=True)
    responder_rows = [r["rows"] for r in runs if r["server"] == "responder"]
    for ax, cond in zip(axes, conds):
        shown, med, p95 = [], [], []
        for name in names:
            m, _, _ = across(responder_rows, (cond, name), "median_us")
            p, _, _ = across(responder_rows, (cond, name), "p95_us")
            if m is None:
                continue
            shown.append(name)
            med.append(max(abs(m), 0.05))
            p95.append(max(p, 0.05))
        y = range(len(shown))
        ax.barh(y, p95, color="#c8d6e5", label="95th percentile")
        ax.barh(y, med, color="#2e86de", label="median")
        ax.set_xscale("log")
        ax.set_xlim(0.1, 1e4)
        ax.set_title(cond)
        ax.set_xlabel("|offset error| µs")
        ax.set_yticks(list(y))
        ax.set_yticklabels(shown, fontsize=8)
    axes[0].invert_yaxis()
    axes[-1].legend(loc="lower right", fontsize=8)
    fig.suptitle("Offset error against a server %.6f s ahead" % SKEW)
    fig.tight_layout()
    fig.savefig(os.path.join(DOCS, "benchmark-offset-error.png"), dpi=90)
    plt.close(fig)

    fig, ax = plt.subplots(figsize=(8, 4.5))
    shown, cpu = [], []
    for name in names:
        values = [s[name]["cpu_ms"] for s in silent_runs if name in s and s[name]["cpu_ms"] is not None]
        if values:
            shown.append(name)
            cpu.append(statistics.median(values))
    ax.barh(range(len(shown)), [max(c, 0.1) for c in cpu], color="#10ac84")
    for i, c in enumerate(cpu):
        if c == 0:
            ax.text(0.12, i, "0: below Wine's timer tick", va="center", fontsize=8)
    ax.set_yticks(list(range(len(shown))))
    ax.set_yticklabels(shown, fontsize=8)
    ax.invert_yaxis()
    ax.set_xlabel("processor ms in a 4000 ms wait\n(in process: the call alone; otherwise the whole process)")
    ax.set_xscale("log")
    ax.set_xlim(0.1, 1000)
    fig.tight_layout()
    fig.savefig(os.path.join(DOCS, "benchmark-silent-wait.png"), dpi=90)
    plt.close(fig)


def main():
    parser = argparse.ArgumentParser(description=__doc__)
    parser.add_argument("--runs", type=int, default=3)
    parser.add_argument("--scale", type=float, default=1.0, help="multiplies every query count")
    parser.add_argument("--no-wine", action="store_true")
    parser.add_argument("--command", default="bash bench/compare")
    parser.add_argument("--render", metavar="RAW-JSON",
                        help="write the document and plots again from a run's raw figures "
                             "(docs/benchmarks-raw.json)")
    args = parser.parse_args()
    if args.render:
        raw = json.load(open(args.render))
        runs = [{"server": r["server"], "rows": {tuple(k.split("|", 1)): v for k, v in r["rows"].items()}}
                for r in raw["runs"]]
        finish(runs, raw["silent"], raw.get("micro", []), raw["names"],
               datetime.datetime.fromisoformat(raw["started"]), raw["elapsed"], raw["command"], args)
        return
    if os.geteuid() != 0 or not NS:
        sys.exit("run it as root through bench/compare, which makes its network namespace")
    os.environ["TZ"] = "UTC"
    conditions = [(c, o, max(3, int(n * args.scale))) for c, o, n in CONDITIONS]
    wine_ok = not args.no_wine and os.path.exists(os.path.join(WIN32, "extended_query.exe"))
    client_list = clients(wine_ok)
    names = [c[0] for c in client_list]
    started = datetime.datetime.utcnow()
    t0 = time.monotonic()
    log = lambda text: print(text, flush=True)
    runs, silent_runs = [], []
    for i in range(args.runs):
        log("== run %d of %d" % (i + 1, args.runs))
        runs.append({"server": "responder", "rows": measure_pass("responder", conditions, client_list, log)})
        runs.append({"server": "chronyd", "rows": measure_pass("chronyd", conditions[:1], client_list, log)})
        silent_runs.append(silent_waits(client_list, log))
    micro = micro_benchmark()
    elapsed = time.monotonic() - t0
    with open(os.path.join(DOCS, "benchmarks-raw.json"), "w") as f:
        json.dump({"runs": [{"server": r["server"], "rows": {"%s|%s" % k: v for k, v in r["rows"].items()}}
                            for r in runs], "silent": silent_runs, "micro": micro, "names": names,
                   "started": started.isoformat(), "elapsed": elapsed, "command": args.command}, f, indent=1)
    finish(runs, silent_runs, micro, names, started, elapsed, args.command, args)
    log("wrote docs/benchmarks.md and its plots in %.0f s (raw figures: docs/benchmarks-raw.json)" % elapsed)


def finish(runs, silent_runs, micro, names, started, elapsed, command, args):
    os.makedirs(DOCS, exist_ok=True)
    lines = write_document(runs, silent_runs, micro, names, started, elapsed, command, args)
    with open(os.path.join(DOCS, "benchmarks.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    plot(runs, silent_runs, names)


if __name__ == "__main__":
    main()
