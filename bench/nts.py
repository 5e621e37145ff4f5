#!/usr/bin/python3
"""Authenticated time measured: chronyd 4.3 as an NTS server in a network namespace of this run's
own, serving this machine's clock (so an offset is the error itself), with a certificate authority
and certificate made here; the client in another namespace over a veth pair, its hosts file naming
the server. Against it: `chronyd -Q` with NTS (a process each time), sntpquery --nts (a process
each time: key establishment and one exchange), and bench/nts_query (one process: the first
authenticated query, then authenticated queries with cookies in hand in turn with plain ones).
The same again with the 32-bit Windows DLL under Wine (a Wine server of this run's own in the
client namespace, over a copy of the build's prefix), with a PEM trust file and with Windows'
"ROOT" store (the CA added to the copy's store); and the DLL's size. Writes docs/benchmark-nts.md.
Started by bench/nts; needs root.
"""
import datetime
import json
import os
import re
import shutil
import statistics
import subprocess
import tempfile
import time

from timing import timed

ROOT = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
LINUX = os.path.join(ROOT, "build", "linux")
WIN32 = os.path.join(ROOT, "build", "win32")
PREFIX = os.path.join(ROOT, "build", "wineprefix")
PID = os.getpid()
CLIENT_NS, SERVER_NS = "sntp-bntsc-%d" % PID, "sntp-bntss-%d" % PID
VETH = "sntpbn%d" % PID
CLIENT, SERVER = "198.18.151.1", "198.18.151.2"
RUNS = int(os.environ.get("SNTP_NTS_RUNS", "7"))
# The first authenticated query of a process, the Linux build's and the DLL's: this many of each.
FIRSTS = int(os.environ.get("SNTP_NTS_FIRSTS", "15"))
ROUNDS = int(os.environ.get("SNTP_NTS_ROUNDS", "200"))


def sh(*args, **kw):
    return subprocess.run(args, check=True, **kw)


def in_client(*command):
    return ["ip", "netns", "exec", CLIENT_NS] + list(command)


def make_pki(d):
    def key(*args):
        sh("openssl", "req", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:P-256", "-nodes",
           *args, stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    key("-x509", "-keyout", d + "/ca.key", "-out", d + "/ca.pem", "-days", "2", "-subj", "/CN=bench CA")
    key("-keyout", d + "/server.key", "-out", d + "/server.csr", "-subj", "/CN=nts.test")
    with open(d + "/ext", "w") as f:
        f.write("subjectAltName=DNS:nts.test,IP:%s\nextendedKeyUsage=serverAuth\n" % SERVER)
    sh("openssl", "x509", "-req", "-in", d + "/server.csr", "-CA", d + "/ca.pem", "-CAkey",
       d + "/ca.key", "-CAcreateserial", "-days", "2", "-extfile", d + "/ext", "-out",
       d + "/server.crt", stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    with open(d + "/chain.pem", "w") as f:
        f.write(open(d + "/server.crt").read() + open(d + "/ca.pem").read())


def chronyd_q(work):
    """chronyd -Q with NTS: it waits for its samples and prints the offset it would have set."""
    out, wall, cpu, peak = timed(stderr=subprocess.STDOUT, command=in_client(
        "chronyd", "-Q", "-t", "10", "-u", "root", "server nts.test nts iburst",
        "ntstrustedcerts %s/ca.pem" % work, "cmdport 0", "bindcmdaddress /",
        "pidfile %s/q.pid" % work))
    m = re.search(r"System clock wrong by (-?[0-9.]+) seconds", out)
    # chronyd says how far this clock is from the server's: the offset, its sign turned.
    return {"wall": wall, "cpu": cpu, "peak": peak,
            "error": abs(float(m.group(1))) if m else None}


def windows_path(path):
    return "Z:" + path.replace("/", "\\")


def sntpquery(work, nts, wine=False):
    if wine:
        command = ["wine", os.path.join(WIN32, "sntpquery.exe"), "-j", "-t", "2"]
        trust = windows_path(work + "/ca.pem")
    else:
        command = [os.path.join(LINUX, "sntpquery"), "-j", "-t", "2"]
        trust = work + "/ca.pem"
    if nts:
        command += ["--nts", "--nts-trust", trust]
    out, wall, cpu, peak = timed(in_client(*command, "nts.test"))
    d = json.loads(out.replace("\r", "").splitlines()[0])
    assert d["outcome"] == 0 and d["authenticated"] == nts, out
    return {"wall": wall, "cpu": cpu, "peak": peak, "error": abs(d["offset"])}


def start_wine(work):
    """A Wine server of this run's own in the client namespace, over a copy of the prefix."""
    shutil.copytree(PREFIX, work + "/prefix", symlinks=True)
    os.environ["WINEPREFIX"] = work + "/prefix"
    os.environ["WINEDEBUG"] = "-all"
    server = subprocess.Popen(in_client("wineserver", "-f", "-p"), stdout=subprocess.DEVNULL,
                              stderr=subprocess.DEVNULL)
    for _ in range(100):
        if os.path.exists("/proc/%d/cwd/socket" % server.pid):
            break
        time.sleep(0.1)
    subprocess.run(in_client("wineboot", "-i"), stdin=subprocess.DEVNULL,
                   stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    return server


def stop_wine(server):
    subprocess.run(["wineserver", "-k"], stderr=subprocess.DEVNULL)
    server.terminate()
    server.wait()


def stripped_size(dll):
    with tempfile.NamedTemporaryFile(suffix=".dll") as f:
        sh("i686-w64-mingw32-strip", "-o", f.name, dll)
        return os.path.getsize(f.name)


def openssl_of_dll():
    with open(os.path.join(WIN32, "CMakeCache.txt")) as f:
        for line in f:
            if line.startswith("SNTP_OPENSSL_ROOT:"):
                return os.path.basename(os.path.dirname(line.strip().split("=", 1)[1]))
    return "?"


def median(rows, key):
    values = [r[key] for r in rows if r.get(key) is not None]
    return statistics.median(values) if values else None


def main():
    work = tempfile.mkdtemp()
    os.chmod(work, 0o755)
    server = None
    try:
        make_pki(work)
        sh("ip", "netns", "add", CLIENT_NS)
        sh("ip", "netns", "add", SERVER_NS)
        sh("ip", "link", "add", VETH, "netns", CLIENT_NS, "type", "veth", "peer", "name", VETH + "p",
           "netns", SERVER_NS)
        sh("ip", "-n", CLIENT_NS, "addr", "add", CLIENT + "/24", "dev", VETH)
        sh("ip", "-n", SERVER_NS, "addr", "add", SERVER + "/24", "dev", VETH + "p")
        for ns, dev in ((CLIENT_NS, VETH), (SERVER_NS, VETH + "p")):
            sh("ip", "-n", ns, "link", "set", dev, "up")
            sh("ip", "-n", ns, "link", "set", "lo", "up")
        os.makedirs("/etc/netns/" + CLIENT_NS)
        with open("/etc/netns/%s/hosts" % CLIENT_NS, "w") as f:
            f.write("127.0.0.1 localhost\n%s nts.test\n" % SERVER)
        with open("/etc/netns/%s/nsswitch.conf" % CLIENT_NS, "w") as f:
            f.write("hosts: files\n")
        os.makedirs(work + "/dump")
        os.makedirs(work + "/socket", mode=0o700)
        with open(work + "/chrony.conf", "w") as f:
            f.write("\n".join([
                "local stratum 8", "allow all", "port 123", "cmdport 0",
                "bindcmdaddress %s/socket/chronyd.sock" % work, "pidfile %s/chronyd.pid" % work,
                "driftfile %s/drift" % work, "ntsserverkey %s/server.key" % work,
                "ntsservercert %s/chain.pem" % work, "ntsport 4460", "ntsdumpdir %s/dump" % work,
                ""]))
        server = subprocess.Popen(["ip", "netns", "exec", SERVER_NS, "chronyd", "-d", "-x", "-u",
                                   "root", "-f", work + "/chrony.conf"],
                                  stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        time.sleep(1.5)
        t0 = time.monotonic()
        rows = {"chronyd": [chronyd_q(work) for _ in range(3)],
                "sntpquery_nts": [sntpquery(work, True) for _ in range(RUNS)],
                "sntpquery_plain": [sntpquery(work, False) for _ in range(RUNS)]}
        def in_process(pause_ms, wine=False, trust=None, rounds=ROUNDS):
            os.environ["NTS_QUERY_PAUSE_MS"] = str(pause_ms)
            if wine:
                command = ["wine", os.path.join(WIN32, "nts_query.exe"), "nts.test",
                           trust or windows_path(work + "/ca.pem"), str(rounds)]
            else:
                command = [os.path.join(LINUX, "nts_query"), "nts.test", work + "/ca.pem",
                           str(rounds)]
            out, _, _, _ = timed(in_client(*command))
            lines = [json.loads(l) for l in out.replace("\r", "").splitlines() if l.startswith("{")]
            calls = {k: [l for l in lines if l.get("kind") == k] for k in ("first", "nts", "plain")}
            for k, v in calls.items():
                assert v and all(c["outcome"] == 0 for c in v), (k, v[:3])
            assert all(c["authenticated"] == 1 for c in calls["nts"] + calls["first"])
            return calls, [l for l in lines if "peak_kib" in l][0]
        calls, memory = in_process(20)
        back_to_back, _ = in_process(0)
        windows = None
        if (os.path.exists(os.path.join(WIN32, "nts_query.exe")) and shutil.which("wine") and
                os.path.isdir(os.path.join(PREFIX, "drive_c"))):
            wineserver = start_wine(work)
            try:
                windows = {
                    "sntpquery_nts": [sntpquery(work, True, wine=True) for _ in range(RUNS)],
                    "sntpquery_plain": [sntpquery(work, False, wine=True) for _ in range(RUNS)],
                }
                windows["calls"], windows["memory"] = in_process(20, wine=True)
                add = subprocess.run(in_client("wine", os.path.join(WIN32, "sntpaddroot.exe"),
                                               windows_path(work + "/ca.pem")),
                                     capture_output=True, text=True, cwd=WIN32)
                assert add.returncode == 0, add.stdout + add.stderr
                # Each a process of its own: the store is read at its first key establishment.
                windows["store"] = [in_process(20, wine=True, trust="-", rounds=1)[0]["first"][0]
                                    for _ in range(RUNS)]
                # The Linux build's and the DLL's in turn, so that both meet the machine as it
                # is at the time (one Wine process differs from the next by milliseconds).
                windows["pem"], calls["firsts"] = [], []
                for _ in range(FIRSTS):
                    calls["firsts"].append(in_process(20, rounds=1)[0]["first"][0])
                    windows["pem"].append(in_process(20, wine=True, rounds=1)[0]["first"][0])
            finally:
                stop_wine(wineserver)
        if windows is None:
            # The first authenticated query, each in a process of its own.
            calls["firsts"] = [in_process(20, rounds=1)[0]["first"][0] for _ in range(FIRSTS)]
        write(rows, calls, back_to_back, memory, windows, time.monotonic() - t0)
    finally:
        if server is not None:
            server.terminate()
            server.wait()
        for ns in (CLIENT_NS, SERVER_NS):
            subprocess.run(["ip", "netns", "del", ns], stderr=subprocess.DEVNULL)
        shutil.rmtree("/etc/netns/" + CLIENT_NS, ignore_errors=True)
        shutil.rmtree(work, ignore_errors=True)


def write(rows, calls, back_to_back, memory, windows, elapsed):
    def cell(name):
        r = rows[name]
        return "%.1f | %.1f | %d | %s" % (
            median(r, "wall") * 1000, median(r, "cpu") * 1000, median(r, "peak"),
            "—" if median(r, "error") is None else "%.1f" % (median(r, "error") * 1e6))
    first = calls["first"][0]
    nts_wall = statistics.median(c["wall_us"] for c in calls["nts"])
    plain_wall = statistics.median(c["wall_us"] for c in calls["plain"])
    nts_cpu = statistics.median(c["cpu_us"] for c in calls["nts"])
    plain_cpu = statistics.median(c["cpu_us"] for c in calls["plain"])
    nts_error = statistics.median(abs(c["offset"]) for c in calls["nts"]) * 1e6
    plain_error = statistics.median(abs(c["offset"]) for c in calls["plain"]) * 1e6
    chronyd_wall = median(rows["chronyd"], "wall")
    hot_nts = statistics.median(c["wall_us"] for c in back_to_back["nts"])
    hot_plain = statistics.median(c["wall_us"] for c in back_to_back["plain"])
    ours_first = median(rows["sntpquery_nts"], "wall")
    lines = [
        "# Authenticated time (NTS): measured", "",
        "Written by `bash bench/nts` on %s (UTC), in %.0f s. Do not edit by hand." % (
            datetime.datetime.utcnow().strftime("%Y-%m-%d %H:%M"), elapsed), "",
        "chronyd 4.3 serves NTS and this machine's own clock in a network namespace; the clients "
        "ask it from another over a veth pair (no relay), by the name its certificate holds, so an "
        "offset is the error itself.", "",
        "## A process each time", "",
        "The median of %d runs (chronyd -Q: 3), each a process of its own: its start, the key "
        "establishment, the exchanges." % RUNS, "",
        "| client | wall ms | processor ms | peak KiB | offset error µs |", "|---|---|---|---|---|",
        "| `chronyd -Q -t 10 'server nts.test nts iburst'` | %s |" % cell("chronyd"),
        "| `sntpquery --nts nts.test` | %s |" % cell("sntpquery_nts"),
        "| `sntpquery nts.test` (plain) | %s |" % cell("sntpquery_plain"), "",
        "## One process (bench/nts_query)", "",
        "The first authenticated query (key establishment and one exchange), then %d rounds of an "
        "authenticated query with cookies in hand and a plain query in turn; medians." % ROUNDS, "",
        "| query | wall µs | processor µs | offset error µs |", "|---|---|---|---|",
        "| first, with key establishment | %.0f | %.0f | %.1f |" % (
            first["wall_us"], first["cpu_us"], abs(first["offset"]) * 1e6),
        "| authenticated, cookies in hand | %.0f | %.0f | %.1f |" % (nts_wall, nts_cpu, nts_error),
        "| plain | %.0f | %.0f | %.1f |" % (plain_wall, plain_cpu, plain_error), "",
        "Each query above follows a pause of 20 ms (as queries of a program that does other work "
        "between them do). Back to back, with no pause, the same %d rounds: authenticated %.0f µs "
        "(processor %.0f µs), plain %.0f µs (processor %.0f µs), %.2f times." % (
            ROUNDS, hot_nts, statistics.median(c["cpu_us"] for c in back_to_back["nts"]),
            hot_plain, statistics.median(c["cpu_us"] for c in back_to_back["plain"]),
            hot_nts / hot_plain), "",
        "Peak memory of that process: %d KiB after a plain query, %d KiB after the authenticated "
        "ones (the TLS library's session and the store of keys and cookies)." % (
            memory["peak_kib_plain"], memory["peak_kib"]), "",
        "## Against the targets", "",
        "- The first query, a process each time: %.1f ms against chronyd -Q's %.1f ms, %.4f of "
        "its wall time (target at most 0.1: %s)." % (
            ours_first * 1000, chronyd_wall * 1000, ours_first / chronyd_wall,
            "met" if ours_first <= 0.1 * chronyd_wall else "missed"),
        "- With cookies in hand: %.0f µs against the plain query's %.0f µs, %.2f times (target at "
        "most 1.2: %s)." % (nts_wall, plain_wall, nts_wall / plain_wall,
                            "met" if nts_wall <= 1.2 * plain_wall else "missed"),
        "  Back to back: %.2f times (%s). Both name the server by its name (nts.test): the "
        "plain query looks it up each time (on a worker: a thread, the hosts file), while a call "
        "of one server whose cookies are in hand looks nothing up and asks the NTP server its "
        "cookies came with. After the pause a plain query takes %.0f µs of processor time "
        "against %.0f µs back to back (cold caches)." % (
            hot_nts / hot_plain, "met" if hot_nts <= 1.2 * hot_plain else "missed",
            plain_cpu, statistics.median(c["cpu_us"] for c in back_to_back["plain"])),
        "- Median offset error: %.1f µs authenticated, %.1f µs plain, %.1f µs apart (target "
        "within 5 µs: %s)." % (nts_error, plain_error, abs(nts_error - plain_error),
                               "met" if abs(nts_error - plain_error) <= 5 else "missed"),
    ]
    linux_first = statistics.median(c["wall_us"] for c in calls["firsts"])
    if windows is not None:
        w = windows
        def wcell(name):
            r = w[name]
            return "%.1f | %.1f | %s" % (
                median(r, "wall") * 1000, median(r, "cpu") * 1000,
                "%.1f" % (median(r, "error") * 1e6))
        wc = w["calls"]
        def us(value):
            return "—" if value == 0 else "%.0f" % value
        w_first = wc["first"][0]
        w_nts = statistics.median(c["wall_us"] for c in wc["nts"])
        w_plain = statistics.median(c["wall_us"] for c in wc["plain"])
        w_nts_cpu = statistics.median(c["cpu_us"] for c in wc["nts"])
        w_plain_cpu = statistics.median(c["cpu_us"] for c in wc["plain"])
        w_nts_error = statistics.median(abs(c["offset"]) for c in wc["nts"]) * 1e6
        w_plain_error = statistics.median(abs(c["offset"]) for c in wc["plain"]) * 1e6
        store = statistics.median(c["wall_us"] for c in w["store"])
        pem = statistics.median(c["wall_us"] for c in w["pem"])
        size = stripped_size(os.path.join(WIN32, "sntpclient.dll"))
        lines += [
            "", "## The 32-bit Windows DLL under Wine", "",
            "The same server and link; the programs are the Windows build's, run by Wine 8 in the "
            "client namespace (a Wine server of the run's own). The DLL carries OpenSSL built "
            "from Debian's source package openssl %s; stripped, it is %.2f MB (%d bytes)." % (
                openssl_of_dll(), size / 1e6, size), "",
            "A process each time (wall time includes starting a Wine process; medians of %d "
            "runs):" % RUNS, "",
            "| client | wall ms | processor ms | offset error µs |", "|---|---|---|---|",
            "| `sntpquery.exe --nts nts.test` | %s |" % wcell("sntpquery_nts"),
            "| `sntpquery.exe nts.test` (plain) | %s |" % wcell("sntpquery_plain"), "",
            "One process (bench/nts_query.exe), as on Linux above:", "",
            "| query | wall µs | processor µs | offset error µs |", "|---|---|---|---|",
            "| first, with key establishment | %.0f | %s | %.1f |" % (
                w_first["wall_us"], us(w_first["cpu_us"]), abs(w_first["offset"]) * 1e6),
            "| authenticated, cookies in hand | %.0f | %s | %.1f |" % (
                w_nts, us(w_nts_cpu), w_nts_error),
            "| plain | %.0f | %s | %.1f |" % (w_plain, us(w_plain_cpu), w_plain_error), "",
            "(Wine's GetProcessTimes advances in steps of its own, too coarse for one call: "
            "where it did not move within the calls, the processor time is shown as —. The "
            "offset errors under Wine, plain and authenticated alike, hold Wine's own time of "
            "reading the clock and the sockets through its server.)", "",
            "With cookies in hand %.2f times the plain query under Wine (Linux: %.2f)." % (
                w_nts / w_plain, nts_wall / plain_wall), "",
            "The first authenticated query of a process, trusting the PEM file: %.1f ms (the "
            "Linux build's: %.1f ms, %.2f times; target at most 2: %s; medians of %d processes "
            "of each, run in turn); trusting Windows' \"ROOT\" store instead (read once in the "
            "process; Wine's holds the host's certificates, and here the test's CA): %.1f ms, "
            "the median of %d processes." % (
                pem / 1000, linux_first / 1000, pem / linux_first,
                "met" if pem <= 2 * linux_first else "missed", FIRSTS, store / 1000, RUNS), "",
            "Peak working set of that process: %d KiB after a plain query, %d KiB after the "
            "authenticated ones." % (w["memory"]["peak_kib_plain"], w["memory"]["peak_kib"]),
        ]
    with open(os.path.join(ROOT, "docs", "benchmark-nts.md"), "w") as f:
        f.write("\n".join(lines) + "\n")
    print("\n".join(lines))
    if windows is None:
        print("note: no Windows build with a prepared Wine prefix (scripts/test makes both): "
              "Linux alone")
    print("wrote docs/benchmark-nts.md")


if __name__ == "__main__":
    main()
