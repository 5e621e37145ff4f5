"""The Python package against the project's responder (sntpresponder of the build in SNTP_BUILD),
on the loopback of the network namespace the test runner makes: a good server, a silent one, a
kiss, an unsynchronised one, bad arguments, several at once, NTS without a key establishment,
and a library that cannot be found."""
import ctypes
import json
import os
import re
import signal
import subprocess
import sys
import time

import pytest

import sntpclient

BUILD = os.environ.get("SNTP_BUILD", "")
SKEW = 1.5


def _die_with_parent():
    """The responder ends with this process, also where pytest itself does not end cleanly."""
    PR_SET_PDEATHSIG = 1
    ctypes.CDLL(None).prctl(PR_SET_PDEATHSIG, signal.SIGTERM)


@pytest.fixture(scope="module")
def responders():
    """Starts responders by mode, each once (a twin is another with the same mode); their server
    texts."""
    started = {}

    def start(mode="answer", skew=SKEW, twin=0):
        key = (mode, skew, twin)
        if key not in started:
            program = os.path.join(BUILD, "sntpresponder")
            p = subprocess.Popen([program, "127.0.0.1", "0", str(skew), mode],
                                 stdout=subprocess.PIPE, text=True, preexec_fn=_die_with_parent)
            line = p.stdout.readline()
            port = re.search(r"answering on [0-9.]+:(\d+),", line)
            assert port, line
            started[key] = (p, f"127.0.0.1:{port.group(1)}")
        return started[key][1]
    yield start
    for p, _ in started.values():
        p.terminate()
        p.wait()


def test_a_good_server(responders):
    r = sntpclient.query(responders(), timeout=2.0, samples=2, interval=0.05)
    assert r.ok and r.outcome == sntpclient.Outcome.OK and r.reason == sntpclient.Reason.OK
    assert r.reason_text == "reply accepted"
    assert abs(r.offset - SKEW) < 0.01
    assert r.delay >= 0 and r.root_distance > 0 and r.samples == 2
    assert r.stratum == 2 and r.version == 4 and r.leap == 0
    assert r.address == "127.0.0.1" and r.kiss_code is None and r.detail is None
    assert r.authenticated is False and r.system_error is None
    assert abs(r.server_time_ns / 1e9 - (time.time() + SKEW)) < 1.0


def test_a_silent_server_is_a_result_with_no_numbers(responders):
    started = time.monotonic()
    r = sntpclient.query(responders("silent"), timeout=0.3)
    assert time.monotonic() - started < 1.5
    assert r.outcome == sntpclient.Outcome.NO_REPLY and r.reason == sntpclient.Reason.TIMEOUT
    for field in ("offset", "delay", "root_delay", "root_dispersion", "root_distance",
                  "server_time_ns", "stratum", "leap", "version", "reference_id"):
        assert getattr(r, field) is None, field
    assert not r.ok


@pytest.mark.parametrize("mode, reason, kiss", [
    ("RATE", sntpclient.Reason.KISS, "RATE"),
    ("unsynchronised", sntpclient.Reason.UNSYNCHRONISED, None),
])
def test_answers_that_cannot_be_used(responders, mode, reason, kiss):
    r = sntpclient.query(responders(mode), timeout=2.0)
    assert r.outcome == sntpclient.Outcome.NOT_USABLE and r.reason == reason
    assert r.offset is None and r.kiss_code == kiss
    assert r.stratum is not None, "what the server said is kept"


@pytest.mark.parametrize("call", [
    lambda: sntpclient.query(""),
    lambda: sntpclient.query("a b"),
    lambda: sntpclient.query("host:99999"),
    lambda: sntpclient.query(None),
    lambda: sntpclient.query("127.0.0.1", samples=9),
    lambda: sntpclient.query("127.0.0.1", samples=0),
    lambda: sntpclient.query("127.0.0.1", timeout=0),
    lambda: sntpclient.query("127.0.0.1", timeout=-1),
    lambda: sntpclient.query("127.0.0.1", interval=0),
    lambda: sntpclient.query("127.0.0.1", family=5),
    lambda: sntpclient.query("127.0.0.1", port=70000),
    lambda: sntpclient.query("127.0.0.1", nts_trust="ca.pem"),
    lambda: sntpclient.query("127.0.0.1", nts=True, nts_trust=""),
    lambda: sntpclient.query_many([]),
    lambda: sntpclient.query_many(["127.0.0.1"] * 33),
    lambda: sntpclient.query_many("127.0.0.1"),
    lambda: sntpclient.query_many(["127.0.0.1", "[::1"]),
    # One rule for every argument: a wrong type is a ValueError too, and a NUL is refused.
    lambda: sntpclient.query("127.0.0.1", family=4.0),
    lambda: sntpclient.query("127.0.0.1", family=True),
    lambda: sntpclient.query("127.0.0.1", nts=True, nts_trust=5),
    lambda: sntpclient.query("127.0.0.1", nts=True, nts_trust="ca\0.pem"),
    lambda: sntpclient.query_many(5),
    lambda: sntpclient.query_many(["127.0.0.1"], nts=True, nts_trust=b"ca\0.pem"),
    # A bootstrap is of authenticated servers, and a truth.
    lambda: sntpclient.query_many(["127.0.0.1", "127.0.0.2"], bootstrap=True),
    lambda: sntpclient.query_many(["127.0.0.1", "127.0.0.2"], nts=True, bootstrap=1),
])
def test_bad_arguments_raise_value_error(call):
    with pytest.raises(ValueError) as e:
        call()
    assert str(e.value)


def test_query_many_takes_any_iterable_of_servers(responders):
    # A set or a generator is read once, before anything is sent; the results are not lost.
    good = responders()
    for servers in ({good}, (s for s in [good]), iter([good])):
        s = sntpclient.query_many(servers, timeout=1.0)
        assert [x.server for x in s.sources] == [good]
        assert s.sources[0].result.outcome == 0


def test_the_library_says_what_is_wrong_with_a_server_text():
    with pytest.raises(ValueError, match="not a host, host:port"):
        sntpclient.query("[::1")


def test_several_at_once(responders):
    good, twin = responders(), responders(twin=1)
    off, silent = responders(skew=SKEW + 5), responders("silent")
    s = sntpclient.query_many([good, twin, off, silent], timeout=1.0)
    assert s.ok and s.reason == sntpclient.Reason.OK
    assert abs(s.offset - SKEW) < 0.01 and s.low <= s.offset <= s.high
    assert s.usable == 3 and s.truechimers == 2
    assert [x.verdict.mark for x in s.sources][2:] == ["x", "?"]
    assert {x.verdict for x in s.sources[:2]} == {sntpclient.Verdict.CHOSEN,
                                                 sntpclient.Verdict.COMBINED}
    assert s.sources[s.chosen].verdict == sntpclient.Verdict.CHOSEN
    assert [x.server for x in s.sources] == [good, twin, off, silent]
    assert abs(s.sources[2].result.offset - SKEW - 5) < 0.01
    assert s.sources[3].result.offset is None


def test_no_majority_gives_no_offset(responders):
    s = sntpclient.query_many([responders(), responders(skew=SKEW + 5)], timeout=1.0)
    assert s.reason == sntpclient.Reason.NO_MAJORITY and s.outcome == 3
    assert s.offset is None and s.low is None and s.chosen is None
    assert [x.verdict for x in s.sources] == [sntpclient.Verdict.FALSETICKER] * 2


def test_one_address_is_one_source(responders):
    """A server named twice is asked once; its repeat carries its result and no vote, so that it
    cannot outvote another."""
    good, off = responders(), responders(skew=SKEW + 5)
    s = sntpclient.query_many([good, good, off], timeout=1.0)
    assert s.reason == sntpclient.Reason.NO_MAJORITY and s.offset is None
    assert [x.verdict.mark for x in s.sources] == ["x", "=", "x"]
    assert s.sources[1].verdict == sntpclient.Verdict.DUPLICATE
    assert s.sources[1].result == s.sources[0].result
    assert s.usable == 2


def test_nts_per_server(responders):
    """nts= per server: the one asked with NTS has no key establishment here, the plain ones
    decide; a list of the wrong length, or not of truths, is refused."""
    servers = [responders(skew=SKEW + 5), responders(), responders(twin=1)]
    s = sntpclient.query_many(servers, nts=[True, False, False], timeout=1.0)
    assert s.ok and abs(s.offset - SKEW) < 0.01
    assert s.sources[0].result.reason in (sntpclient.Reason.NETWORK,
                                          sntpclient.Reason.NTS_UNAVAILABLE)
    assert s.sources[0].verdict == sntpclient.Verdict.NO_ANSWER
    assert s.authenticated == 0 and s.truechimers == 2
    # Asked for authenticated time that did not happen: the selection says so.
    assert (s.nts_asked, s.nts_authenticated) == (1, 0)
    assert not s.bootstrapped and s.detail is None
    # A bootstrap: the plain servers do not vote, and the one NTS server is not enough.
    s = sntpclient.query_many(servers, nts=[True, False, False], timeout=1.0, bootstrap=True)
    assert s.reason == sntpclient.Reason.NO_MAJORITY and s.offset is None
    assert not s.bootstrapped
    assert s.detail == ("a bootstrap needs two independent authenticated servers that agree; "
                        "0 answered")
    for bad in ([True], [True, False, 1], "yes", 3):
        with pytest.raises(ValueError, match="nts"):
            sntpclient.query_many(servers, nts=bad)
    with pytest.raises(ValueError, match="nts_trust"):
        sntpclient.query_many(servers, nts=[False] * 3, nts_trust="/etc/ssl/certs")


def test_nts_without_a_key_establishment(responders):
    # The responder speaks UDP alone: the key establishment's connection is refused.
    r = sntpclient.query(responders(), nts=True, timeout=1.0)
    assert r.reason == sntpclient.Reason.NETWORK and r.outcome == 2
    assert r.detail == "Connection refused" and r.authenticated is False


def test_reason_text():
    assert sntpclient.reason_text(1) == "no reply in time"
    assert sntpclient.reason_text(sntpclient.Reason.NTS_NAK) == \
        "the server refused a fresh NTS cookie"
    assert sntpclient.reason_text(99) == "unknown reason"


def test_a_library_that_cannot_be_found():
    code = ("import sntpclient\n"
            "try:\n"
            "    sntpclient.query('127.0.0.1')\n"
            "except sntpclient.LibraryNotFound as e:\n"
            "    print('not found:', e)\n")
    env = dict(os.environ, SNTPCLIENT_LIBRARY="/nonexistent/libsntpclient.so.1")
    out = subprocess.run([sys.executable, "-c", code], env=env, capture_output=True, text=True)
    assert out.returncode == 0, out.stderr
    assert "not found:" in out.stdout and "SNTPCLIENT_LIBRARY" in out.stdout


def test_the_enumerations_are_the_headers():
    header = os.path.join(os.environ.get("SNTP_SOURCE", ""), "include", "sntpclient.h")
    if not os.path.exists(header):
        pytest.skip("the source tree's header is not at hand (SNTP_SOURCE)")
    text = open(header).read()
    for prefix, enumeration in (("SNTP_REASON_", sntpclient.Reason),
                                ("SNTP_OUTCOME_", sntpclient.Outcome),
                                ("SNTP_VERDICT_", sntpclient.Verdict)):
        defined = {m.group(1): int(m.group(2))
                   for m in re.finditer(r"#define " + prefix + r"(\w+) (\d+)", text)}
        assert defined == {m.name: m.value for m in enumeration}, prefix


def _open_descriptors():
    return len(os.listdir("/proc/self/fd"))


def test_query_async_beside_a_running_loop(responders):
    """The loop ticks on while a silent server is asked, and a good one answers meanwhile."""
    import asyncio

    async def main():
        ticks = 0

        async def ticker():
            nonlocal ticks
            while True:
                await asyncio.sleep(0.02)
                ticks += 1
        tick = asyncio.create_task(ticker())
        started = time.monotonic()
        silent, good = await asyncio.gather(
            sntpclient.query_async(responders("silent"), timeout=1.0),
            sntpclient.query_async(responders(), timeout=2.0))
        took = time.monotonic() - started
        tick.cancel()
        return silent, good, ticks, took
    silent, good, ticks, took = asyncio.run(main())
    assert silent.reason == sntpclient.Reason.TIMEOUT and silent.offset is None
    assert good.ok and abs(good.offset - SKEW) < 0.01
    assert 0.9 < took < 3.0
    assert ticks >= 25, f"{ticks} ticks in {took:.2f} s: the loop was held"


def test_query_many_async_selects_as_query_many(responders):
    import asyncio
    s = asyncio.run(sntpclient.query_many_async(
        [responders(), responders(twin=1), responders("answer", SKEW + 30)], timeout=2.0))
    assert s.reason == sntpclient.Reason.OK and abs(s.offset - SKEW) < 0.01
    assert [src.verdict.mark for src in s.sources].count("x") == 1
    with pytest.raises(ValueError, match="samples"):
        asyncio.run(sntpclient.query_many_async([responders()], samples=9))
    with pytest.raises(ValueError, match="not a host"):
        asyncio.run(sntpclient.query_async("a b"))


def test_cancelling_the_task_cancels_the_query(responders):
    """A task cancelled while its query waits ends at once, and the query's descriptors (its
    socket, its event) are gone with it."""
    import asyncio
    before = _open_descriptors()

    async def main():
        task = asyncio.create_task(sntpclient.query_async(responders("silent"), timeout=4.0))
        await asyncio.sleep(0.3)
        started = time.monotonic()
        task.cancel()
        with pytest.raises(asyncio.CancelledError):
            await task
        return time.monotonic() - started
    took = asyncio.run(main())
    assert took < 0.05, f"the cancel took {took * 1000:.1f} ms"
    deadline = time.monotonic() + 1.0
    while _open_descriptors() > before and time.monotonic() < deadline:
        time.sleep(0.005)
    assert _open_descriptors() <= before


def test_outcome_and_reason_are_the_enumerations(responders):
    """Result.outcome and .reason are Outcome and Reason members (IntEnum: still the numbers)."""
    r = sntpclient.query(responders("silent"), timeout=0.2)
    assert r.outcome is sntpclient.Outcome.NO_REPLY and r.reason is sntpclient.Reason.TIMEOUT
    assert r.outcome == 1 and r.reason == 1 and f"{r.reason:d}" == "1"
    s = sntpclient.query_many([responders(), responders(skew=SKEW + 5)], timeout=1.0)
    assert s.reason is sntpclient.Reason.NO_MAJORITY and s.outcome is sntpclient.Outcome.NOT_USABLE
    assert all(isinstance(x.result.reason, sntpclient.Reason) for x in s.sources)


def _masked(text):
    """Output with what differs between two runs masked: the measured numbers, and which of two
    agreeing sources is chosen ('*') and which combined ('+')."""
    return re.sub(r"^[*+] ", "M ", re.sub(r"[-+]?\d+\.\d+", "N", text), flags=re.M)


def test_python_m_sntpclient_prints_what_sntpquery_prints(responders):
    """python -m sntpclient HOST... prints sntpquery's lines: the same layout, the same exit
    status, failures on standard error; with -S the marks and the selection line."""
    sntpquery = os.path.join(BUILD, "sntpquery")
    if not os.access(sntpquery, os.X_OK):
        pytest.skip("needs the build's sntpquery (SNTP_BUILD)")
    hosts = [responders(), responders("silent"), responders(twin=1), responders()]
    for options in (["-t", "0.3"], ["-S", "-t", "0.3"],
                    ["-S", "-t", "300ms", "-n", "2", "--interval", "0.05"]):
        ours = subprocess.run([sys.executable, "-m", "sntpclient"] + options + hosts,
                              capture_output=True, text=True, timeout=30)
        theirs = subprocess.run([sntpquery] + options + hosts, capture_output=True, text=True,
                                timeout=30)
        assert ours.returncode == theirs.returncode, (options, ours, theirs)
        assert _masked(ours.stdout) == _masked(theirs.stdout), (options, ours.stdout)
        assert _masked(ours.stderr) == _masked(theirs.stderr), (options, ours.stderr)
    bad = subprocess.run([sys.executable, "-m", "sntpclient", "-t", "500", hosts[0]],
                         capture_output=True, text=True, timeout=30)
    assert bad.returncode == 64 and "did you mean 500ms?" in bad.stderr


def _objects(text):
    """The JSON objects of -j's lines with what differs between two runs masked: the measured
    numbers, and which of two agreeing sources is chosen ('*') and which combined ('+')."""
    def mask(o):
        if isinstance(o, dict):
            return {k: ("N" if k in ("offset", "delay", "root_distance", "low", "high",
                                     "server_time_ns", "reference_time_ns", "chosen")
                        and v is not None else
                        "M" if k == "verdict" and v in "*+" else mask(v)) for k, v in o.items()}
        return o
    return [mask(json.loads(line)) for line in text.splitlines()]


def test_python_m_sntpclient_j_prints_the_objects_of_sntpquery_j(responders):
    """python -m sntpclient -j prints sntpquery -j's objects, field for field, and its status."""
    sntpquery = os.path.join(BUILD, "sntpquery")
    if not os.access(sntpquery, os.X_OK):
        pytest.skip("needs the build's sntpquery (SNTP_BUILD)")
    hosts = [responders(), responders("silent"), responders(twin=1), responders("RATE")]
    for options in (["-j", "-t", "0.3"], ["-j", "-S", "-t", "0.3"]):
        ours = subprocess.run([sys.executable, "-m", "sntpclient"] + options + hosts,
                              capture_output=True, text=True, timeout=30)
        theirs = subprocess.run([sntpquery] + options + hosts, capture_output=True, text=True,
                                timeout=30)
        assert ours.returncode == theirs.returncode, (options, ours, theirs)
        assert _objects(ours.stdout) == _objects(theirs.stdout), (options, ours.stdout, theirs.stdout)
        assert len(ours.stdout.splitlines()) == len(hosts) + ("-S" in options)


def test_import_loads_no_more_than_it_needs():
    """Importing the package loads no asyncio (for the async functions alone), nor the library
    itself: that waits for the first query."""
    code = ("import sys, sntpclient; print(' '.join(m for m in ('asyncio', "
            "'ctypes.util') if m in sys.modules)); print(sntpclient._abi._library)")
    out = subprocess.run([sys.executable, "-c", code], capture_output=True, text=True, timeout=30,
                         env=dict(os.environ, PYTHONPATH=os.path.dirname(
                             os.path.dirname(sntpclient.__file__)))).stdout.splitlines()
    assert out == ["", "None"], out


def test_the_build_backend_reads_pyproject_without_tomllib_too():
    """The in-tree build backend reads pyproject.toml's [project] table with the standard
    library's TOML reader, or (Python 3.8 to 3.10) with its own reader of the few forms the file
    uses: both give the same table, and the metadata names the licence."""
    here = os.path.dirname(os.path.dirname(os.path.abspath(__file__)))
    code = ("import sys, json; sys.path.insert(0, sys.argv[1]); %s import _build; "
            "print(json.dumps(_build._project(), sort_keys=True)); print(_build._metadata()[1].splitlines()[4])")
    plain = subprocess.run([sys.executable, "-c", code % "", here], capture_output=True,
                           text=True, timeout=30)
    without = subprocess.run([sys.executable, "-c", code % "sys.modules['tomllib'] = None;", here],
                             capture_output=True, text=True, timeout=30)
    assert plain.returncode == 0 and without.returncode == 0, (plain.stderr, without.stderr)
    assert plain.stdout == without.stdout
    assert plain.stdout.splitlines()[1] == "License: MIT"


def test_the_annotations_resolve_at_run_time():
    """typing.get_type_hints resolves every public annotation, as pydantic, typer, FastAPI and
    cattrs ask for them."""
    import typing
    for thing in (sntpclient.query, sntpclient.query_many, sntpclient.query_async,
                  sntpclient.query_many_async, sntpclient.reason_text, sntpclient.Result,
                  sntpclient.Selection, sntpclient.Source):
        hints = typing.get_type_hints(thing)
        assert hints, thing
    assert typing.get_type_hints(sntpclient.Result)["offset"] == typing.Optional[float]
    assert typing.get_type_hints(sntpclient.Selection)["sources"] == typing.List[sntpclient.Source]


@pytest.mark.parametrize("how", ["query", "query_many", "python -m sntpclient"])
def test_an_interrupt_ends_a_blocking_call_at_once(responders, how):
    """Ctrl-C one second into a query of a silent server with a ten-second limit ends it at once,
    as it ends sntpquery, and the process with it."""
    silent = responders("silent")
    package = os.path.dirname(os.path.dirname(sntpclient.__file__))
    start = "import sys; print('asking', flush=True); "
    command = {
        "query": ["-c", start + f"import sntpclient; sntpclient.query({silent!r}, timeout=10)"],
        "query_many": ["-c", start + "import sntpclient; "
                       f"sntpclient.query_many([{silent!r}], timeout=10, samples=8)"],
        "python -m sntpclient": ["-c", start + "import runpy; sys.argv = ['sntpclient', '-t', "
                                 f"'10', {silent!r}]; runpy.run_module('sntpclient', "
                                 "run_name='__main__')"],
    }[how]
    p = subprocess.Popen([sys.executable] + command, stdout=subprocess.PIPE,
                         stderr=subprocess.PIPE, text=True,
                         env=dict(os.environ, PYTHONPATH=package))
    try:
        assert p.stdout.readline() == "asking\n"
        time.sleep(1.0)
        interrupted = time.monotonic()
        p.send_signal(signal.SIGINT)
        _, err = p.communicate(timeout=30)
        took = time.monotonic() - interrupted
    finally:
        if p.poll() is None:
            p.kill()
            p.wait()
    assert "KeyboardInterrupt" in err, err
    assert took < 1.0, f"{how} ended {took:.2f} s after the interrupt"
