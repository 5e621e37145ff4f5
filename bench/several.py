#!/usr/bin/python3
"""Several servers at once: QueryServersEx (through tests' sntpseveral) over 1, 4, 8 and 16 sources
beside asking the same sources one by one with QueryServerEx (sntpquery, which asks its hosts in
turn), ntpdig with its hosts queried concurrently, and check_ntp_time host by host (as a monitoring
system runs it). Each source is the project's responder, its clock 1.234567 s ahead, behind the
project's relay (10 ms each way), in a network namespace of this run's own. Writes
docs/benchmark-several.md. Started by bench/several; needs root.
"""
import datetime
import os
import statistics
import subprocess
import sys
import time

from timing import timed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINUX = os.path.join(ROOT, "build", "linux")
SKEW = 1.234567
NS = "sntp-several-%d" % os.getpid()
VETH = "sntpsev%d" % os.getpid()
CLIENT = "198.18.141.1"
SOURCES = ["198.18.141.%d" % (k + 2) for k in range(16)]
RUNS = int(os.environ.get("SNTP_SEVERAL_RUNS", "7"))
CHECK_NTP_TIME = "/usr/lib/nagios/plugins/check_ntp_time"


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def several(hosts):
    out, wall, cpu, peak = timed([os.path.join(LINUX, "sntpseveral"), "--timeout", "2000"] + hosts)
    selection = [l for l in out.splitlines() if l.startswith("selection ")][0].split()
    sources = [l.split() for l in out.splitlines() if l.startswith("source ")]
    errors = [float(s[5]) - SKEW for s in sources if s[4] == "0"]
    return {"wall": wall, "cpu": cpu, "peak": peak, "error": abs(float(selection[7]) - SKEW),
            "signed_error": float(selection[7]) - SKEW,
            "mean_source_error": statistics.mean(errors) if errors else None,
            "best_single_error": min(abs(e) for e in errors) if errors else None,
            "truechimers": int(selection[5])}


def one_by_one(hosts):
    out, wall, cpu, peak = timed([os.path.join(LINUX, "sntpquery"), "-t", "2"] + hosts)
    return {"wall": wall, "cpu": cpu, "peak": peak}


def ntpdig(hosts):
    command = ["ntpdig", "-t", "2"]
    for h in hosts:
        command += ["-c", h]
    out, wall, cpu, peak = timed(command)
    return {"wall": wall, "cpu": cpu, "peak": peak}


def check_ntp_time(hosts):
    wall = cpu = 0.0
    peak = 0
    for h in hosts:
        _, w, c, p = timed([CHECK_NTP_TIME, "-H", h, "-t", "2"])
        wall, cpu, peak = wall + w, cpu + c, max(peak, p)
    return {"wall": wall, "cpu": cpu, "peak": peak}


def median(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(values) if values else None


def main():
    started = []
    sh("ip", "netns", "add", NS)
    try:
        sh("ip", "link", "add", VETH, "type", "veth", "peer", "name", VETH + "p")
        sh("ip", "link", "set", VETH + "p", "netns", NS)
        sh("ip", "addr", "add", CLIENT + "/24", "dev", VETH)
        sh("ip", "link", "set", VETH, "up")
        for a in SOURCES:
            sh("ip", "-n", NS, "addr", "add", a + "/24", "dev", VETH + "p")
        sh("ip", "-n", NS, "link", "set", VETH + "p", "up")
        sh("ip", "-n", NS, "link", "set", "lo", "up")
        for k, a in enumerate(SOURCES):
            port = str(2001 + k)
            started.append(subprocess.Popen(
                ["ip", "netns", "exec", NS, os.path.join(LINUX, "sntpresponder"), "127.0.0.1", port,
                 str(SKEW)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            # The same server once more at the source's address, port 124, with no relay between.
            started.append(subprocess.Popen(
                ["ip", "netns", "exec", NS, os.path.join(LINUX, "sntpresponder"), a, "124",
                 str(SKEW)], stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL))
            started.append(subprocess.Popen(
                ["ip", "netns", "exec", NS, os.path.join(LINUX, "sntprelay"), a, "123", "127.0.0.1",
                 port, "--up", "10", "--down", "10"], stdout=subprocess.DEVNULL,
                stderr=subprocess.DEVNULL))
        time.sleep(1.0)
        t0 = time.monotonic()
        singles = []
        for a in SOURCES:
            singles.append(median([several([a]) for _ in range(3)], "wall"))
        slowest_single = max(singles)
        rows = []
        for n in (1, 4, 8, 16):
            hosts = SOURCES[:n]
            r = {"n": n}
            for name, ask in (("several", several), ("one_by_one", one_by_one), ("ntpdig", ntpdig),
                              ("check_ntp_time", check_ntp_time)):
                if name == "check_ntp_time" and not os.path.exists(CHECK_NTP_TIME):
                    continue
                runs = [ask(hosts) for _ in range(RUNS)]
                r[name] = {k: median(runs, k) for k in runs[0]}
            rows.append(r)
            print("n=%d" % n, r, flush=True)
        # Without the relays: the same 16 servers asked directly, and one of them alone.
        direct = {n: {k: median([several([a + ":124" for a in SOURCES[:n]]) for _ in range(RUNS)], k)
                      for k in ("error", "signed_error", "mean_source_error", "wall", "cpu")}
                  for n in (1, 16)}
        print("direct", direct, flush=True)
        single_cpu = rows[0]["several"]["cpu"]
        write(rows, direct, slowest_single, single_cpu, time.monotonic() - t0)
    finally:
        for p in started:
            p.terminate()
        for p in started:
            p.wait()
        subprocess.run(["ip", "link", "del", VETH], stderr=subprocess.DEVNULL)
        subprocess.run(["ip", "netns", "del", NS], stderr=subprocess.DEVNULL)


def ms(v):
    return "—" if v is None else "%.1f" % (v * 1000)


def write(rows, direct, slowest_single, single_cpu, elapsed):
    lines = ["# Several servers at once: measured", "",
             "Written by `bash bench/several` on %s (UTC), in %.0f s; each figure the median of %d "
             "runs. Do not edit by hand." % (datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"),
                                             elapsed, RUNS), "",
             "Each source is the project's responder (clock %.6f s ahead) behind the project's "
             "relay, 10 ms each way, at its own address in a network namespace. Every client is "
             "a process of its own, so each wall time includes starting it." % SKEW, "",
             "| sources | QueryServersEx (sntpseveral): wall ms, processor ms, peak KiB | one by one "
             "(sntpquery) | ntpdig, concurrent | check_ntp_time, host by host | the combined offset's "
             "error / the best source's in the same call (µs, sizes) |", "|---|---|---|---|---|---|"]
    for r in rows:
        def cell(name):
            c = r.get(name)
            return "—" if c is None else "%s, %s, %d" % (ms(c["wall"]), ms(c["cpu"]), c["peak"])
        s = r["several"]
        lines.append("| %d | %s | %s | %s | %s | %.1f / %.1f |" % (
            r["n"], cell("several"), cell("one_by_one"), cell("ntpdig"), cell("check_ntp_time"),
            s["error"] * 1e6, s["best_single_error"] * 1e6))
    alone = rows[0]["several"]["error"]
    lines += ["", "## Against the targets", "",
              "The slowest source asked alone took %.1f ms (each of the 16 asked alone three "
              "times, the median of each, the largest of those); one source asked alone cost "
              "%.2f ms of processor time and was %.1f µs off." % (
                  slowest_single * 1000, single_cpu * 1000, alone * 1e6), ""]
    for r in rows:
        s = r["several"]
        ratio = s["wall"] / slowest_single
        per_source = s["cpu"] / r["n"]
        lines.append("- %d sources: wall %.1f ms, %.2f x the slowest single source's (target at "
                     "most 1.2: %s); processor %.3f ms a source (target: no more than one "
                     "query's: %s); combined offset %+.1f µs off, the sources' own errors in the "
                     "same call %+.1f µs on average (against one source asked alone, %.1f µs: "
                     "%s)." % (
                         r["n"], s["wall"] * 1000, ratio, "met" if ratio <= 1.2 else "missed",
                         per_source * 1000, "met" if per_source <= single_cpu else "missed",
                         s["signed_error"] * 1e6, s["mean_source_error"] * 1e6, alone * 1e6,
                         "no larger" if s["error"] <= alone else "larger"))
    d1, d16 = direct[1], direct[16]
    lines += ["", "Without the relays (the same responders asked directly, port 124): one source "
              "%+.1f µs off; 16 at once, combined %+.1f µs, the sources' own %+.1f µs on average "
              "(wall %.1f ms, processor %.2f ms)." % (
                  d1["signed_error"] * 1e6, d16["signed_error"] * 1e6,
                  d16["mean_source_error"] * 1e6, d16["wall"] * 1000, d16["cpu"] * 1000),
              "", "The combined offset is the weighted mean of the truechimers' offsets, so it "
              "follows the sources' own errors in the same call: where it is larger than one "
              "source's asked alone, the sources' own errors are too."]
    with open(os.path.join(ROOT, "docs", "benchmark-several.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("wrote docs/benchmark-several.md")


if __name__ == "__main__":
    sys.exit(main())
