"""Asks SNTP servers, plain or authenticated with NTS (RFC 8915), how far their clocks are from
this machine's UTC clock, through the sntpclient library.

    >>> r = sntpclient.query("time.example.org", timeout=2.0)
    >>> r.offset, r.root_distance          # seconds; None when there is no usable reply

Outcomes are results: a silent server is `outcome` 1 with `offset` None, never an exception.
`ValueError` is raised for bad arguments, `LibraryNotFound` when the library cannot be loaded.
"""
from __future__ import annotations

import ctypes
import enum
import os
import sys
from dataclasses import dataclass

# The annotations resolve at run time too (typing.get_type_hints), for the libraries that read
# them: pydantic, typer, FastAPI, cattrs.
from typing import List, Optional, Sequence, Union

from ._abi import (FLAG_EACH_ADDRESS, FLAG_NTS, FLAG_NTS_BOOTSTRAP, MOST_SERVERS,
                   SELECTION_BOOTSTRAPPED, LibraryNotFound, SNTPOptions,
                   SNTPResult, SNTPSelection, library)

__all__ = ["query", "query_many", "query_async", "query_many_async", "reason_text", "Result", "Selection", "Source", "Verdict",
           "Outcome", "Reason", "LibraryNotFound"]
__version__ = "1.0.0"


class Outcome(enum.IntEnum):
    """What a query came to, as QueryServer's outcomes."""
    OK = 0
    NO_REPLY = 1
    SOCKET_ERROR = 2
    NOT_USABLE = 3


class Reason(enum.IntEnum):
    """Why a query ended as it did."""
    OK = 0
    TIMEOUT = 1
    NETWORK = 2
    RESOLVE = 3
    KISS = 4
    UNSYNCHRONISED = 5
    BAD_REPLY = 6
    BAD_ARGUMENT = 7
    NO_MAJORITY = 8
    NTS_UNAVAILABLE = 9
    NTS_CERTIFICATE = 10
    NTS_KEY_EXCHANGE = 11
    NTS_NAK = 12


class Verdict(enum.IntEnum):
    """What the selection made of a source."""
    CHOSEN = 0       # '*': the truechimer with the smallest root distance
    COMBINED = 1     # '+': a truechimer, part of the combined offset
    FALSETICKER = 2  # 'x': its interval neither contains the region nor lies within it
    TOO_DISTANT = 3  # 'd': root distance above 1.5 s
    NO_ANSWER = 4    # '?': no usable reply; its result says why
    NOT_COMBINED = 5  # '-': a truechimer too far from a reference clock to weigh in
    DUPLICATE = 6    # '=': an earlier source's address again: its result, and no vote

    @property
    def mark(self) -> str:
        return "*+xd?-="[self]


# Reasons after which the server's own figures (stratum, leap, ...) are in the result.
_ANSWERED = {Reason.OK, Reason.KISS, Reason.UNSYNCHRONISED, Reason.BAD_REPLY, Reason.NTS_NAK}


@dataclass(frozen=True)
class Result:
    """One server's answer. A number there is none of is None: every figure of the reply without
    an answer, the offset and the delays without a usable one. `outcome` and `reason` are the
    enumerations (IntEnum: they compare and print as the numbers too)."""
    outcome: Outcome
    reason: Reason
    reason_text: str
    offset: Optional[float]           # seconds: server UTC minus this machine's UTC clock
    delay: Optional[float]            # seconds: the round trip less the server's hold
    root_delay: Optional[float]
    root_dispersion: Optional[float]
    root_distance: Optional[float]    # seconds: the most the offset can be wrong by
    server_time_ns: Optional[int]     # the server's transmit time, ns since 1970 UTC
    reference_id: Optional[int]
    stratum: Optional[int]
    leap: Optional[int]
    version: Optional[int]
    poll: Optional[int]
    precision: Optional[int]
    kiss_code: Optional[str]          # "RATE", "DENY", "INIT", ... for stratum 0
    address: Optional[str]            # the address that answered, or was asked
    samples: int                      # exchanges that gave a usable reply
    ignored: int                      # datagrams that came and were not taken
    authenticated: bool               # the reply reported was authenticated (NTS)
    system_error: Optional[int]       # the system's code of the call that failed
    detail: Optional[str]             # the system's or the TLS library's own words
    reference_time_ns: Optional[int] = None  # when the server's clock was last set, ns since 1970

    @property
    def ok(self) -> bool:
        return self.outcome == Outcome.OK


@dataclass(frozen=True)
class Source:
    """A source of query_many: the server text it came from (with each_address, the name whose
    address it is), its result and its verdict."""
    server: Optional[str]
    result: Result
    verdict: Verdict


@dataclass(frozen=True)
class Selection:
    """Which sources to believe. The offset and the interval are None without a majority."""
    outcome: Outcome
    reason: Reason
    reason_text: str
    offset: Optional[float]         # the combined truechimers' offsets, within [low, high]
    root_distance: Optional[float]  # the chosen source's
    low: Optional[float]            # the region that more than half of the intervals share
    high: Optional[float]
    usable: int
    truechimers: int
    chosen: Optional[int]           # index into sources
    sources: List[Source]
    authenticated: int = 0          # of the truechimers, the authenticated ones
    nts_asked: int = 0              # sources asked with NTS, repeats not counted
    nts_authenticated: int = 0      # of them, those that gave an authenticated usable reply
    bootstrapped: bool = False      # bootstrap=True's rules judged the answer
    detail: Optional[str] = None    # what the selection missed (a bootstrap says which rule)

    @property
    def ok(self) -> bool:
        return self.outcome == Outcome.OK


def reason_text(reason: int) -> str:
    """The library's English text for a reason ("no reply in time")."""
    return library().SNTPReasonText(int(reason)).decode()


def _enumerated(kind, number):
    """The enumeration's member; the bare number for one this version does not know."""
    try:
        return kind(number)
    except ValueError:
        return number


def _text(raw: bytes) -> Optional[str]:
    return raw.decode("utf-8", errors="replace") if raw else None


def _result(r: SNTPResult) -> Result:
    usable = r.outcome == 0
    answered = r.reason in _ANSWERED

    def number(value, present):
        return value if present else None
    return Result(
        outcome=_enumerated(Outcome, r.outcome), reason=_enumerated(Reason, r.reason),
        reason_text=reason_text(r.reason),
        offset=number(r.offset, usable), delay=number(r.delay, usable),
        root_delay=number(r.root_delay, usable), root_dispersion=number(r.root_dispersion, usable),
        root_distance=number(r.root_distance, usable),
        server_time_ns=number(r.server_time_ns, usable),
        reference_id=number(r.reference_id, answered), stratum=number(r.stratum, answered),
        leap=number(r.leap, answered), version=number(r.version, answered),
        poll=number(r.poll, answered), precision=number(r.precision, answered),
        kiss_code=_text(r.kiss_code), address=_text(r.address), samples=r.samples,
        ignored=r.ignored, authenticated=bool(r.authenticated),
        system_error=r.system_error or None, detail=_text(r.detail),
        reference_time_ns=r.reference_time_ns if answered and r.reference_time_ns else None)


def _options(timeout, samples, interval, port, family, nts, nts_trust, each_address=False,
             bootstrap=False):
    """The options structure, every argument checked; ValueError for a bad one."""
    if not isinstance(bootstrap, bool):
        raise ValueError(f"bootstrap is True or False, not {bootstrap!r}")
    if bootstrap and not (any(nts) if isinstance(nts, list) else nts):
        raise ValueError("bootstrap goes with nts=True (or nts for some servers)")
    if isinstance(timeout, bool) or not isinstance(timeout, (int, float)) or not 0 < timeout <= 2147483.647:
        raise ValueError(f"timeout must be seconds above 0 (at most 2147483.647), not {timeout!r}")
    if isinstance(interval, bool) or not isinstance(interval, (int, float)) or not 0 < interval <= 4294967.295:
        raise ValueError(f"interval must be seconds above 0, not {interval!r}")
    if isinstance(samples, bool) or not isinstance(samples, int) or not 1 <= samples <= 8:
        raise ValueError(f"samples must be 1 to 8, not {samples!r}")
    if port is not None and (isinstance(port, bool) or not isinstance(port, int) or not 1 <= port <= 65535):
        raise ValueError(f"port must be 1 to 65535 or None, not {port!r}")
    if family is not None and (isinstance(family, bool) or not isinstance(family, int)
                               or family not in (4, 6)):
        raise ValueError(f"family must be 4, 6 or None, not {family!r}")
    if nts_trust is not None and not (any(nts) if isinstance(nts, list) else nts):
        raise ValueError("nts_trust goes with nts=True")
    if nts_trust is not None and not isinstance(nts_trust, (str, bytes, os.PathLike)):
        raise ValueError(f"nts_trust is a path (text, bytes or a path object) or None, not {nts_trust!r}")
    o = SNTPOptions(size=ctypes.sizeof(SNTPOptions))
    o.timeout_ms = max(1, round(timeout * 1000))
    o.samples = samples
    o.interval_ms = max(1, round(interval * 1000))
    o.port = port or 0
    o.family = family or 0
    if isinstance(nts, list):
        # One flag per server: kept alive by the structure that points to it.
        o.source_flags = (ctypes.c_uint8 * len(nts))(*[FLAG_NTS if n else 0 for n in nts])
        nts = False
    o.flags = ((FLAG_NTS if nts else 0) | (FLAG_EACH_ADDRESS if each_address else 0)
               | (FLAG_NTS_BOOTSTRAP if bootstrap else 0))
    if nts_trust is not None:
        try:
            trust = os.fsencode(nts_trust)
        except TypeError:
            raise ValueError(f"nts_trust is a path (text, bytes or a path object) or None, not {nts_trust!r}") from None
        if not trust:
            raise ValueError("nts_trust is empty (None means the system's store)")
        if b"\0" in trust:
            raise ValueError(f"nts_trust holds no NUL character: {nts_trust!r}")
        o.nts_trust = trust
    return o


def _server(server) -> bytes:
    if not isinstance(server, str):
        raise ValueError(f"a server is text (a name, IPv4 or IPv6 text, with :port), not {server!r}")
    if "\0" in server:
        raise ValueError(f"a server text holds no NUL character: {server!r}")
    return server.encode("utf-8")


def query(server: str, *, timeout: float = 4.0, samples: int = 1, interval: float = 2.0,
          port: Optional[int] = None, family: Optional[int] = None, nts: bool = False,
          nts_trust: Union[str, bytes, os.PathLike, None] = None) -> Result:
    """Asks one server: `samples` exchanges `interval` seconds apart, each within `timeout`
    seconds; the usable answer with the smallest delay is the result. `port` is the server's
    (123; with nts, the key-establishment port, 4460), unless the text names one ("host:port",
    "[v6]:port"); `family` 4 or 6 for one address family only. With `nts` the reply must be
    authenticated (Network Time Security); `nts_trust` is a PEM file or folder of the
    certificate authorities to trust (None: the system's)."""
    options = _options(timeout, samples, interval, port, family, nts, nts_trust)
    text = _server(server)
    return _selection([server], *_run([text], options)).sources[0].result


def query_many(servers: Sequence[str], *, each_address: bool = False, timeout: float = 4.0,
               samples: int = 1, interval: float = 2.0, port: Optional[int] = None,
               family: Optional[int] = None, nts: Union[bool, Sequence[bool]] = False,
               nts_trust: Union[str, bytes, os.PathLike, None] = None,
               bootstrap: bool = False) -> Selection:
    """Asks up to 32 servers at once and says which to believe (NTP's selection): the sources'
    results and verdicts, and the offset a majority agrees on. With `each_address` every address
    of a name is a source of its own (a pool name). `nts` is True for every server or one truth
    per server (authenticated and plain servers in one call: where any authenticated source
    answers, those find the region, and plain ones can only agree with it). `bootstrap` is for a
    machine whose clock may be years off: the certificates are checked in full but for the time,
    and the answer stands only where two independent authenticated servers (other names, other
    certificate keys) agree on a time within their certificates (selection.bootstrapped; else
    NO_MAJORITY, and selection.detail says what was missing); plain servers do not vote. The
    other arguments are query's."""
    servers, texts, options = _many_arguments(servers, each_address, timeout, samples, interval,
                                              port, family, nts, nts_trust, bootstrap)
    return _selection(servers, *_run(texts, options))


def _start(lib, texts, options) -> int:
    """Starts the query in the background; its handle. ValueError for a bad argument."""
    handle = ctypes.c_uint32()
    failure = SNTPResult(size=ctypes.sizeof(SNTPResult))
    started = lib.SNTPStartQuery((ctypes.c_char_p * len(texts))(*texts), len(texts),
                                 ctypes.byref(options), MOST_SERVERS, ctypes.byref(handle),
                                 ctypes.byref(failure))
    if started == Reason.BAD_ARGUMENT:
        raise ValueError(_text(failure.detail) or "bad argument")
    if started != Reason.OK:
        raise OSError(_text(failure.detail) or "the query could not be started")
    return handle.value


def _run(texts, options):
    """The blocking calls: the query runs on the library's thread while this one waits in a way
    that Python's signal handlers interrupt (a call into the library that waits would hold Ctrl-C
    until the query ends); an interrupt closes the query, which sends nothing more. The records."""
    lib = library()
    handle = _start(lib, texts, options)
    try:
        fd = lib.SNTPQueryEvent(handle)
        if sys.platform != "win32" and fd >= 0:
            import select
            watch = select.poll()
            watch.register(fd, select.POLLIN)
            watch.poll()  # an interrupt raises here, at once
        else:
            while lib.SNTPWaitQuery(handle, 50, None, None, 0, None) == _QUERY_RUNNING:
                pass
        records = _records()
        lib.SNTPPollQuery(handle, records[0], records[1], MOST_SERVERS, ctypes.byref(records[2]))
        return records
    finally:
        lib.SNTPCloseQuery(handle)


def _many_arguments(servers, each_address, timeout, samples, interval, port, family, nts,
                    nts_trust, bootstrap=False):
    """The servers as a list (any iterable of texts is taken, read once, before anything is sent),
    their texts, and the options; ValueError for a bad one."""
    if isinstance(servers, (str, bytes)):
        raise ValueError("servers is a sequence of server texts, not one text")
    try:
        servers = list(servers)
    except TypeError:
        raise ValueError(f"servers is a sequence of server texts, not {servers!r}") from None
    texts = [_server(s) for s in servers]
    if not 1 <= len(texts) <= MOST_SERVERS:
        raise ValueError(f"query_many asks 1 to {MOST_SERVERS} servers, not {len(texts)}")
    if not isinstance(nts, bool):
        try:
            nts = list(nts)
        except TypeError:
            raise ValueError(f"nts is True, False, or one of them per server, not {nts!r}") from None
        if len(nts) != len(texts) or not all(isinstance(n, bool) for n in nts):
            raise ValueError(f"nts per server is one True or False for each of the {len(texts)} "
                             f"servers, not {nts!r}")
    return servers, texts, _options(timeout, samples, interval, port, family, nts, nts_trust,
                                    each_address, bootstrap)


def _records():
    results = (SNTPResult * MOST_SERVERS)()
    for r in results:
        r.size = ctypes.sizeof(SNTPResult)
    return results, (ctypes.c_uint8 * MOST_SERVERS)(), SNTPSelection(size=ctypes.sizeof(SNTPSelection))


def _selection(servers, results, verdicts, s) -> Selection:
    if s.reason == Reason.BAD_ARGUMENT:
        # The offending server's result says what is wrong (the first one's, for the options).
        words = [_text(r.detail) for r in results if r.reason == Reason.BAD_ARGUMENT]
        raise ValueError(next((w for w in words if w), "bad argument"))
    sources = [Source(server=servers[results[i].server] if results[i].server < len(servers) else None,
                      result=_result(results[i]), verdict=Verdict(verdicts[i]))
               for i in range(s.sources)]
    agreed = s.reason == Reason.OK
    return Selection(
        outcome=_enumerated(Outcome, s.outcome), reason=_enumerated(Reason, s.reason),
        reason_text=reason_text(s.reason),
        offset=s.offset if agreed else None, root_distance=s.root_distance if agreed else None,
        low=s.low if agreed else None, high=s.high if agreed else None, usable=s.usable,
        truechimers=s.truechimers, chosen=s.chosen if s.chosen >= 0 else None, sources=sources,
        authenticated=s.authenticated, nts_asked=s.nts_asked,
        nts_authenticated=s.nts_authenticated,
        bootstrapped=bool(s.flags & SELECTION_BOOTSTRAPPED), detail=_text(s.detail))


_QUERY_RUNNING = 100
_WAIT_FOREVER = 0xFFFFFFFF


async def _ended(lib, handle: int) -> None:
    """Returns when the query in the background has ended: its event object is watched by the
    running loop (add_reader); a loop that cannot watch one (Windows' proactor) waits in a
    thread of its executor, whose wait ends when the query is closed."""
    import asyncio  # here, not at import: asyncio alone takes longer to import than all the rest
    loop = asyncio.get_running_loop()
    fd = lib.SNTPQueryEvent(handle)
    if sys.platform != "win32":
        ended = loop.create_future()
        try:
            loop.add_reader(fd, lambda: ended.done() or ended.set_result(None))
        except NotImplementedError:
            pass
        else:
            try:
                await ended
            finally:
                loop.remove_reader(fd)
            return
    await loop.run_in_executor(None, lib.SNTPWaitQuery, handle, _WAIT_FOREVER, None, None, 0, None)


async def query_many_async(servers: Sequence[str], *, each_address: bool = False,
                           timeout: float = 4.0, samples: int = 1, interval: float = 2.0,
                           port: Optional[int] = None, family: Optional[int] = None,
                           nts: Union[bool, Sequence[bool]] = False,
                           nts_trust: Union[str, bytes, os.PathLike, None] = None,
                           bootstrap: bool = False) -> Selection:
    """query_many in the background: the loop runs on while the library's thread asks. Cancelling
    the task cancels the query at once (its sockets closed, nothing more sent)."""
    servers, texts, options = _many_arguments(servers, each_address, timeout, samples, interval,
                                              port, family, nts, nts_trust, bootstrap)
    lib = library()
    handle = _start(lib, texts, options)
    try:
        await _ended(lib, handle)
        results, verdicts, s = _records()
        lib.SNTPPollQuery(handle, results, verdicts, MOST_SERVERS, ctypes.byref(s))
        return _selection(servers, results, verdicts, s)
    finally:
        lib.SNTPCloseQuery(handle)


async def query_async(server: str, *, timeout: float = 4.0, samples: int = 1,
                      interval: float = 2.0, port: Optional[int] = None,
                      family: Optional[int] = None, nts: bool = False,
                      nts_trust: Union[str, bytes, os.PathLike, None] = None) -> Result:
    """query in the background, for asyncio: `await sntpclient.query_async("time.example.org")`.
    The arguments and the result are query's; cancelling the task cancels the query at once."""
    _server(server)
    selection = await query_many_async([server], timeout=timeout, samples=samples,
                                       interval=interval, port=port, family=family, nts=nts,
                                       nts_trust=nts_trust)
    return selection.sources[0].result
