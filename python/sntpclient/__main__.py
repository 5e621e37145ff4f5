"""python -m sntpclient HOST...: asks the hosts at once and prints what sntpquery prints, a line
per host (a failure on standard error), with -S the selection's marks and its line; with -j the
JSON objects of sntpquery -j, one per line."""
from __future__ import annotations

import argparse
import json
import sys

import sntpclient

USAGE_ERROR = 64


def _duration(text: str) -> float:
    """Seconds, as sntpquery reads a duration: seconds (0.5) or a number with its unit (500ms,
    2s); a bare number above 60 is refused, with what was meant."""
    unit = "ms" if text.endswith("ms") else "s" if text.endswith("s") else ""
    try:
        number = float(text[:len(text) - len(unit)])
    except ValueError:
        raise argparse.ArgumentTypeError(
            f"needs seconds (0.5) or a number with its unit (500ms, 2s), not {text!r}") from None
    if not unit and number > 60:
        raise argparse.ArgumentTypeError(
            f"{text}: a bare number is seconds, at most 60; did you mean {text}ms?")
    seconds = number / 1000 if unit == "ms" else number
    if not 0.001 <= seconds <= 3600:
        raise argparse.ArgumentTypeError(f"needs 0.001 s to 3600 s, not {text!r}")
    return seconds


def _where(host: str, r: sntpclient.Result) -> str:
    return f"{host} ({r.address})" if r.address and host != r.address else host


def _line(host: str, r: sntpclient.Result, mark: str) -> None:
    where = _where(host, r)
    if r.ok:
        print(f"{mark}{where}: offset {r.offset:+.6f} s +/- {r.root_distance:.6f} s, "
              f"delay {r.delay:.6f} s, stratum {r.stratum}"
              f"{', authenticated' if r.authenticated else ''}"
              f"{', then ' + r.kiss_code if r.kiss_code else ''}")
        return
    also = (f": {r.kiss_code}" if r.kiss_code else "") + (f" ({r.detail})" if r.detail else "")
    if mark:
        print(f"{mark}{where}: {r.reason_text}{also}")
    else:
        sys.stdout.flush()
        print(f"{where}: {r.reason_text}{also}", file=sys.stderr)


def _reference_text(r: sntpclient.Result) -> str:
    """The reference identifier as sntpquery writes it: an address from stratum 2 on, else the
    code's text."""
    if r.reference_id is None:
        return ""
    b = r.reference_id.to_bytes(4, "big")
    if (r.stratum or 0) >= 2:
        return ".".join(str(x) for x in b)
    return b.rstrip(b"\0").decode("latin-1")


def _json_source(host: str, r: sntpclient.Result, verdict: sntpclient.Verdict) -> dict:
    """One source as sntpquery -j prints it: every field, null where there is no number."""
    return {
        "host": host, "address": r.address or "", "outcome": int(r.outcome),
        "reason": int(r.reason), "reason_text": r.reason_text, "offset": r.offset,
        "delay": r.delay, "root_delay": r.root_delay, "root_dispersion": r.root_dispersion,
        "root_distance": r.root_distance, "server_time_ns": r.server_time_ns,
        "reference_id": _reference_text(r), "stratum": r.stratum or 0, "leap": r.leap or 0,
        "version": r.version or 0, "poll": r.poll or 0, "precision": r.precision or 0,
        "kiss_code": r.kiss_code or "", "samples": r.samples, "ignored": r.ignored,
        "authenticated": r.authenticated, "system_error": r.system_error or 0,
        "detail": r.detail or "", "reference_time_ns": r.reference_time_ns,
        "verdict": verdict.mark,
    }


def _json_selection(s: sntpclient.Selection) -> dict:
    return {"selection": {
        "outcome": int(s.outcome), "reason": int(s.reason), "reason_text": s.reason_text,
        "offset": s.offset, "root_distance": s.root_distance, "low": s.low, "high": s.high,
        "sources": len(s.sources), "usable": s.usable, "truechimers": s.truechimers,
        "authenticated": s.authenticated, "chosen": s.chosen, "nts_asked": s.nts_asked,
        "nts_authenticated": s.nts_authenticated, "bootstrapped": s.bootstrapped,
        "detail": s.detail or ""}}


def main(argv=None) -> int:
    parser = argparse.ArgumentParser(
        prog="python -m sntpclient",
        description="Asks the SNTP servers HOST at once and prints a line per host, as sntpquery "
                    "does. A HOST written nts:HOST is asked with NTS.")
    parser.add_argument("hosts", nargs="+", metavar="HOST")
    parser.add_argument("-S", "--select", action="store_true",
                        help="say which hosts to believe (NTP's selection)")
    parser.add_argument("-j", "--json", action="store_true",
                        help="one JSON object per host (and with -S one for the selection)")
    parser.add_argument("-t", "--timeout", type=_duration, default=4.0, metavar="TIME",
                        help="limit of each exchange: seconds, or 500ms, 2s (default 4s)")
    parser.add_argument("-n", "--samples", type=int, default=1, help="exchanges per host, 1 to 8")
    parser.add_argument("--interval", type=_duration, default=2.0, metavar="TIME",
                        help="between the exchanges of -n (default 2s)")
    parser.add_argument("-p", "--port", type=int)
    family = parser.add_mutually_exclusive_group()
    family.add_argument("-4", dest="family", action="store_const", const=4, help="IPv4 only")
    family.add_argument("-6", dest="family", action="store_const", const=6, help="IPv6 only")
    parser.add_argument("--each-address", action="store_true",
                        help="every address of a name is a host of its own")
    parser.add_argument("--nts", action="store_true", help="authenticated time for every HOST")
    parser.add_argument("--nts-trust", metavar="FILE", help="the certificate authorities to trust")
    parser.add_argument("--nts-bootstrap", action="store_true",
                        help="a machine whose clock may be years off: two independent NTS hosts "
                             "must agree on a time within their certificates (implies -S)")
    try:
        args = parser.parse_args(argv)
    except SystemExit as e:
        return USAGE_ERROR if e.code else 0
    if args.nts_bootstrap:
        args.select = True
    texts, nts = [], []
    for host in args.hosts:
        authenticated = host.startswith("nts:") and not host[4:].isdigit() and host[4:] != ""
        texts.append(host[4:] if authenticated else host)
        nts.append(args.nts or authenticated)
    try:
        s = sntpclient.query_many(
            texts, each_address=args.each_address, timeout=args.timeout, samples=args.samples,
            interval=args.interval, port=args.port, family=args.family,
            nts=nts if any(nts) else False, nts_trust=args.nts_trust,
            bootstrap=args.nts_bootstrap)
    except ValueError as e:
        print(f"{parser.prog}: {e}", file=sys.stderr)
        return USAGE_ERROR
    status = 0
    for i, source in enumerate(s.sources):
        if args.each_address and len(args.hosts) > 1:
            host = source.result.address or ""
        else:
            host = args.hosts[0] if args.each_address else args.hosts[i]
        if args.json:
            print(json.dumps(_json_source(host, source.result, source.verdict)))
        else:
            _line(host, source.result, source.verdict.mark + " " if args.select else "")
        status = max(status, int(source.result.outcome))
    if args.json:
        if args.select:
            print(json.dumps(_json_selection(s)))
            return int(s.outcome)
        return status
    if not args.select:
        return status
    distinct = sum(1 for x in s.sources if x.verdict != sntpclient.Verdict.DUPLICATE)
    also = f", {s.authenticated} authenticated" if s.authenticated else ""
    if s.bootstrapped:
        also += ", bootstrapped (the certificates judged at the servers' time)"
    if s.nts_asked and not s.nts_authenticated:
        also += (f"; asked {s.nts_asked} server{'' if s.nts_asked == 1 else 's'} with NTS, "
                 "0 authenticated")
    if s.detail:
        also += f"; {s.detail}"
    if s.ok:
        print(f"selection: offset {s.offset:+.6f} s +/- {s.root_distance:.6f} s, the truth within "
              f"[{s.low:+.6f}, {s.high:+.6f}] s; {s.truechimers} of {distinct} agree{also}")
    else:
        print(f"selection: {s.reason_text}; {s.usable} of {distinct} gave a usable reply{also}")
    return int(s.outcome)


if __name__ == "__main__":
    sys.exit(main())
