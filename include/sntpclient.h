/* sntpclient: asks one time server over SNTP how far its clock is from the local clock.
 * The four functions of the old contract (local time, days, one thread) and the extended query
 * (UTC, seconds, any thread), usable from C and C++. */
#ifndef SNTPCLIENT_H
#define SNTPCLIENT_H

/* Laid out by hand, its comments in columns, for the readers of every language. */
/* clang-format off */

#include <stddef.h>
#include <stdint.h>

/* The calling convention and symbol visibility of the exported functions. 32-bit Windows hosts
 * call with __stdcall, and the DLL exports the names undecorated, by name and ordinal. */
#if defined(_WIN32)
#define SNTP_CALL __stdcall
#define SNTP_API
#else
#define SNTP_CALL
#define SNTP_API __attribute__((visibility("default")))
#endif

#ifdef __cplusplus
extern "C" {
#endif

/* A procedure pointer that the library stores and never calls. */
typedef void(SNTP_CALL* SNTPLoopFunction)(void);

/* Asks the server (a host name or dotted IPv4 text; null counts as empty) for its time and
 * blocks until the answer, a failure or the 4000 ms limit. Returns the outcome code (0 reply
 * accepted, 1 no reply in time, 2 socket error, 3 server not resolvable or reply not usable) and
 * writes to *offset (unless offset is null) the server clock minus the local clock in days, or
 * -1000.0 on every failure. */
SNTP_API uint16_t SNTP_CALL QueryServer(const char* host, double* offset);

/* Closes and frees the library's client and its sockets. Harmless without a client. */
SNTP_API void SNTP_CALL SNTPCleanUp(void);

/* 1 unless the last of this machine's own IPv4 addresses is 127.0.0.1 or 0.0.0.0 (Windows: the
 * addresses its host name resolves to; elsewhere: the interfaces that are up, not loopback). */
SNTP_API uint8_t SNTP_CALL isConnected(void);

/* Stores a procedure pointer (null allowed); nothing in the library calls it. */
SNTP_API void SNTP_CALL setLoopFunction(SNTPLoopFunction p);

/* The extended query: UTC to the microsecond, the server's own figures, a reason for every
 * failure, IPv4 and IPv6, and calls from any thread at the same time. It needs no window, no
 * message loop, no listening socket and no privilege; it blocks the calling thread. */

typedef struct SNTPOptions {
    uint32_t size;        /* sizeof(SNTPOptions): lets the structure grow */
    uint32_t timeout_ms;  /* limit of each exchange; 0 means 4000 */
    uint32_t samples;     /* exchanges, 1 to 8; 0 means 1; the one with the smallest delay is reported */
    uint32_t interval_ms; /* pause between exchanges; 0 means 2000 */
    uint16_t port;        /* 0 means 123 */
    uint8_t family;       /* 0 any, 4 IPv4 only, 6 IPv6 only */
    /* Version 2: read only where size is at least sizeof(SNTPOptions) of this version. */
    uint8_t flags;        /* SNTP_FLAG_NTS, SNTP_FLAG_EACH_ADDRESS, SNTP_FLAG_NTS_BOOTSTRAP; other
                           * bits: a bad argument */
    const char* nts_trust;/* the certificate authorities to trust for authenticated time (a PEM
                           * file or folder); null: the system's; unused without SNTP_FLAG_NTS */
    /* Version 3. */
    const uint8_t* source_flags; /* null, or one byte per server text, or'ed with `flags` for that
                           * text's sources: SNTP_FLAG_NTS asks that server with NTS, so that
                           * authenticated and plain servers are asked in one call; other bits:
                           * a bad argument */
} SNTPOptions;

/* The sizes of the earlier versions of SNTPOptions, which callers built before them pass. */
#define SNTP_OPTIONS_SIZE_V1 20
#define SNTP_OPTIONS_SIZE_V2 (offsetof(SNTPOptions, source_flags))

/* options->flags: with QueryServersEx, every address of a name is a source of its own (a pool
 * name); QueryServerEx asks a name's addresses in turn as before. */
#define SNTP_FLAG_EACH_ADDRESS 2

/* options->flags (every server) or options->source_flags[i] (server i): authenticated time (NTS,
 * RFC 8915). The server text names the NTS key-establishment server (a port in it, or
 * options->port, is the key-establishment port; 4460 otherwise); its certificate must be for that
 * name or address and trusted by nts_trust. Only replies that verify count; result->authenticated
 * says so. Keys and unused cookies are kept in the process between calls, so that a second query
 * costs one round trip. Both builds carry it (the 32-bit Windows DLL with OpenSSL linked in;
 * null nts_trust there is Windows' "ROOT" store). */
#define SNTP_FLAG_NTS 1

/* options->flags, with QueryServersEx or SNTPStartQuery and servers asked with SNTP_FLAG_NTS:
 * authenticated time on a machine whose clock may be years off (a dead clock battery, a first
 * boot, a virtual machine restored from an old snapshot), where every certificate looks not yet
 * valid or expired. Each key establishment's chain is checked in full except the time (trust
 * anchor, signatures, purpose, name) and the span in which it is valid is kept; a server whose own
 * time lies outside its span is refused (NTS_CERTIFICATE). The answer then needs at least two
 * independent authenticated servers that agree (different names and different certificate
 * public keys), the time they agree on within every one's span; plain servers are reported but do
 * not vote. Otherwise NO_MAJORITY, and selection->detail says what was missing. Where the clock
 * is right, the answer is the one without the flag. selection->flags says
 * SNTP_SELECTION_BOOTSTRAPPED. It does not protect against the keys of two independent servers'
 * certificates, even expired ones, in an attacker's hands. QueryServerEx: a bad argument. */
#define SNTP_FLAG_NTS_BOOTSTRAP 4

typedef struct SNTPResult {
    uint32_t size;            /* set by the caller to sizeof(SNTPResult) */
    uint16_t outcome;         /* 0-3, the same meanings as QueryServer's */
    uint16_t reason;          /* SNTP_REASON_*, the cause in detail */
    double offset;            /* seconds: server UTC minus this machine's UTC clock */
    double delay;             /* seconds: round trip less the server's own hold */
    double root_delay;        /* seconds, from the reply */
    double root_dispersion;   /* seconds, from the reply */
    int64_t server_time_ns;   /* the server's transmit time, ns since 1970-01-01 UTC */
    uint32_t reference_id;    /* the four bytes as sent, first byte highest */
    uint8_t stratum, leap, version;
    int8_t poll, precision;
    char kiss_code[5];        /* "DENY", "RATE", ... for stratum 0, else empty */
    char address[46];         /* numeric text of the address that answered (or was asked) */
    uint16_t samples;         /* exchanges that gave a usable reply */
    /* Version 2: written only where size is at least sizeof(SNTPResult) of this version. */
    double root_distance;     /* seconds: the most the offset can be wrong by, if the server's
                               * own figures hold; 0 without a usable reply */
    int32_t system_error;     /* the system's code of the call that failed (errno, a resolver's
                               * code, or the Windows Sockets code); 0 when none */
    uint16_t ignored;         /* datagrams that came during the call and were not taken */
    uint8_t authenticated;    /* 1 when the reply reported was authenticated */
    uint8_t reserved;
    char detail[128];         /* the system's own words for a failure, or what was wrong with
                               * an argument; else empty */
    /* Version 3: written only where size is at least sizeof(SNTPResult) of this version. */
    int64_t reference_time_ns;/* the server's reference time (when its clock was last set), ns
                               * since 1970-01-01 UTC, for every reply; 0 without one, or where
                               * the reply had none */
    uint16_t server;          /* the index of the server text the source came from */
    uint8_t reserved3[6];
} SNTPResult;

/* The sizes of the earlier versions of SNTPResult, which callers built before them pass. In an
 * array of results (QueryServersEx, SNTPPollQuery, SNTPWaitQuery) the first record's size is the
 * size of each element, that is sizeof(SNTPResult) of the caller's header (a first record of the
 * first version's size stands for the second version's: these functions came with it); the
 * records after it may ask for an earlier version. */
#define SNTP_RESULT_SIZE_V1 112
#define SNTP_RESULT_SIZE_V2 256

/* Initialisers with the size set and every other field zero:
 *     SNTPOptions options = SNTP_OPTIONS_INIT;  SNTPResult result = SNTP_RESULT_INIT;
 *     SNTPSelection selection = SNTP_SELECTION_INIT;
 * A result whose size is never set (or is below SNTP_RESULT_SIZE_V1) is not written at all: the
 * return value is then the only answer. */
#ifdef __cplusplus
#define SNTP_OPTIONS_INIT (sntp_options_init_())
#define SNTP_RESULT_INIT (sntp_result_init_())
#define SNTP_SELECTION_INIT (sntp_selection_init_())
#else
#define SNTP_OPTIONS_INIT { .size = sizeof(SNTPOptions) }
#define SNTP_RESULT_INIT { .size = sizeof(SNTPResult) }
#define SNTP_SELECTION_INIT { .size = sizeof(SNTPSelection) }
#endif

/* Outcomes, returned by QueryServer and QueryServerEx alike. */
#define SNTP_OUTCOME_OK 0            /* reply accepted */
#define SNTP_OUTCOME_NO_REPLY 1      /* no reply in time */
#define SNTP_OUTCOME_SOCKET_ERROR 2  /* a socket could not be opened or the send failed */
#define SNTP_OUTCOME_NOT_USABLE 3    /* server not resolvable, reply not usable, bad argument */

/* Reasons of QueryServerEx: the cause in detail. */
#define SNTP_REASON_OK 0             /* a usable reply */
#define SNTP_REASON_TIMEOUT 1        /* no reply within the limit */
#define SNTP_REASON_NETWORK 2        /* a socket could not be opened or the send failed */
#define SNTP_REASON_RESOLVE 3        /* the name does not resolve, or not to the family asked */
#define SNTP_REASON_KISS 4           /* stratum 0 with a kiss code, a kiss-o'-death: kiss_code says which */
#define SNTP_REASON_UNSYNCHRONISED 5 /* leap indicator 3 (at stratum 0 without a kiss code too), stratum 16 and more, or stratum 0 with
                                      * "INIT" or "STEP" (kiss_code says which) */
#define SNTP_REASON_BAD_REPLY 6      /* no transmit or receive time, sent before received, version 0, 5-7 */
#define SNTP_REASON_BAD_ARGUMENT 7   /* null or bad server text, samples above 8, bad family,
                                      * a structure too small; detail says which */
#define SNTP_REASON_NO_MAJORITY 8    /* QueryServersEx: no majority of the sources agrees */
#define SNTP_REASON_NTS_UNAVAILABLE 9  /* SNTP_FLAG_NTS: a build made without OpenSSL */
#define SNTP_REASON_NTS_CERTIFICATE 10 /* the key-establishment server's certificate is not
                                        * trusted, not valid now, or not for this name */
#define SNTP_REASON_NTS_KEY_EXCHANGE 11 /* the key establishment failed: no TLS 1.3, another
                                         * ALPN, an error record, no agreed algorithm, bad records */
#define SNTP_REASON_NTS_NAK 12       /* the server refused a fresh cookie too (NTS NAK) */

/* Asks `server` (a name, dotted IPv4 text or IPv6 text, optionally with a port: "host:port",
 * "[v6]:port"; a port in the text wins over options->port) for the time. Every address of a name
 * is tried within the one limit, the next one when the one before has not answered for a while.
 * `options` may be null. Returns the outcome (OK 0, TIMEOUT 1, NETWORK 2, every other reason 3)
 * and fills *result, which must not be null and whose size must be set. With several samples
 * the usable reply with the smallest delay is reported; a kiss-o'-death ends the series, and
 * when replies before it were usable, the best of them is reported with kiss_code set. */
SNTP_API uint16_t SNTP_CALL QueryServerEx(const char* server, const SNTPOptions* options,
                                          SNTPResult* result);

/* Several servers at once, and which of them to believe. */
typedef struct SNTPSelection {
    uint32_t size;            /* set by the caller to sizeof(SNTPSelection) */
    uint16_t outcome;         /* 0 when a majority agreed; else the outcome of `reason` */
    uint16_t reason;          /* OK, NO_MAJORITY, or, when no source gave a usable reply, the
                               * reason of the last source */
    double offset;            /* seconds: the combined truechimers' offsets, weighted by 1 / root
                               * distance, within [low, high] */
    double root_distance;     /* seconds: the chosen source's root distance */
    double low, high;         /* seconds: the region, the deepest part that more than half of the
                               * intervals share (of the authenticated ones, where any answered) */
    uint16_t sources;         /* results written (after SNTP_FLAG_EACH_ADDRESS), repeats included */
    uint16_t usable;          /* sources that gave a usable reply, repeats not counted */
    uint16_t truechimers;     /* sources whose interval contains [low, high] or lies within it */
    int16_t chosen;           /* index of the truechimer with the smallest root distance (an
                               * authenticated one where any is), -1 none */
    /* Version 2: written only where size is at least sizeof(SNTPSelection) of this version. */
    uint16_t authenticated;   /* of the truechimers, those whose reply was authenticated */
    /* Version 3. */
    uint16_t flags;           /* SNTP_SELECTION_BOOTSTRAPPED */
    uint16_t nts_asked;       /* sources asked with SNTP_FLAG_NTS, repeats not counted */
    uint16_t nts_authenticated; /* of them, those that gave an authenticated usable reply: 0 of
                               * several asked is authenticated time that did not happen */
    char detail[128];         /* what the selection missed (a bootstrap says which rule), else
                               * empty */
} SNTPSelection;

/* The sizes of the earlier versions of SNTPSelection, which callers built before them pass. */
#define SNTP_SELECTION_SIZE_V1 48
#define SNTP_SELECTION_SIZE_V2 56

/* selection->flags: SNTP_FLAG_NTS_BOOTSTRAP was given and its rules judged the answer: the
 * certificates were judged at the time the servers agree on, not at this machine's clock. */
#define SNTP_SELECTION_BOOTSTRAPPED 1

/* verdicts[i] of each source */
#define SNTP_VERDICT_CHOSEN 0       /* '*': the truechimer with the smallest root distance */
#define SNTP_VERDICT_COMBINED 1     /* '+': a truechimer, part of the combined offset */
#define SNTP_VERDICT_FALSETICKER 2  /* 'x': its interval neither contains the region nor lies
                                     * within it */
#define SNTP_VERDICT_TOO_DISTANT 3  /* 'd': root distance above 1.5 s, not selectable */
#define SNTP_VERDICT_NO_ANSWER 4    /* '?': no usable reply; its result says why */
#define SNTP_VERDICT_NOT_COMBINED 5 /* '-': a truechimer whose root distance is above 3 times the
                                     * chosen one's (or, plain beside authenticated ones, one that
                                     * lies within the region apart from another) */
#define SNTP_VERDICT_DUPLICATE 6    /* '=': an address (with port) that an earlier source has: asked
                                     * once, its result is that source's, and it does not vote */

/* Asks `count` servers (1 to 32, texts as for QueryServerEx) at the same time and selects, as
 * NTP does, the sources whose intervals [offset - root_distance, offset + root_distance] a
 * majority shares: one wrong server cannot set the answer. The region is the deepest part of the
 * intervals, shared by more than half of them, with no separate part as deep (else NO_MAJORITY);
 * where any authenticated source answered, the authenticated ones alone find it, and a plain
 * source can only agree with it (contain it or lie within it), never be chosen over them. Each source's result is written to
 * results[i] as QueryServerEx writes its own (the caller sets every size); verdicts (may be
 * null) gets a verdict per source. With SNTP_FLAG_EACH_ADDRESS every address of a name is a
 * source of its own, in place; sources beyond `capacity` are not asked. `samples` and
 * `interval_ms` apply to each source, so the call lasts about as long as the slowest source.
 * Returns the selection's outcome and fills *selection. */
SNTP_API uint16_t SNTP_CALL QueryServersEx(const char* const* servers, uint32_t count,
                                           const SNTPOptions* options, SNTPResult* results,
                                           uint8_t* verdicts, uint32_t capacity,
                                           SNTPSelection* selection);

/* Queries in the background: QueryServersEx's query, driven by the library's one thread of its
 * own for all of them, started at once and then polled, waited for, or watched by an event loop,
 * and cancelled at any moment. Any number may run at once; every function may be called from any
 * thread. */

typedef uint32_t SNTPQuery;   /* a query's handle; 0 is never one */

/* Returned by SNTPPollQuery and SNTPWaitQuery besides the outcomes 0-3, and by the others. */
#define SNTP_QUERY_RUNNING 100  /* not ended yet: nothing was written */
#define SNTP_QUERY_UNKNOWN 101  /* no such query: never started, or closed already */

/* SNTPWaitQuery's limit for no limit. */
#define SNTP_WAIT_FOREVER 0xFFFFFFFFu

/* Starts QueryServersEx's query of `servers` (the same arguments; the texts and options are copied,
 * so the caller's memory may go at once) and returns without waiting: SNTP_REASON_OK (0) with the
 * handle in *query, or the reason it did not start with 0 in *query: BAD_ARGUMENT (the same checks
 * as QueryServersEx's; a null query) or NETWORK (the system gave no thread or event). `failure`
 * may be null; where its size is set, it gets the reason and its detail. `capacity` is the room
 * for results that SNTP_FLAG_EACH_ADDRESS may fill. Every query started must be closed with
 * SNTPCloseQuery. */
SNTP_API uint16_t SNTP_CALL SNTPStartQuery(const char* const* servers, uint32_t count,
                                           const SNTPOptions* options, uint32_t capacity,
                                           SNTPQuery* query, SNTPResult* failure);

/* Whether the query has ended, without waiting. Ended: the results are written as
 * QueryServersEx writes them (each results[i] with its size set by the caller, up to `capacity`;
 * verdicts may be null) and its outcome is returned; polled again, it writes the same again.
 * Else SNTP_QUERY_RUNNING or SNTP_QUERY_UNKNOWN, and nothing is written. */
SNTP_API uint16_t SNTP_CALL SNTPPollQuery(SNTPQuery query, SNTPResult* results,
                                          uint8_t* verdicts, uint32_t capacity,
                                          SNTPSelection* selection);

/* As SNTPPollQuery, after waiting up to timeout_ms (SNTP_WAIT_FOREVER: no limit) for the end. */
SNTP_API uint16_t SNTP_CALL SNTPWaitQuery(SNTPQuery query, uint32_t timeout_ms,
                                          SNTPResult* results, uint8_t* verdicts,
                                          uint32_t capacity, SNTPSelection* selection);

/* The system's object that becomes ready when the query ends, for an event loop: a file descriptor
 * that polls readable (POSIX: poll, epoll, select), an event HANDLE that is signalled (Windows:
 * WaitForMultipleObjects, MsgWaitForMultipleObjects). It stays ready, and belongs to the query:
 * never read, reset or close it; it is closed by SNTPCloseQuery. -1 for an unknown query. */
SNTP_API intptr_t SNTP_CALL SNTPQueryEvent(SNTPQuery query);

/* Windows: when the query ends, `message` is posted to `window` with wParam the query's handle and
 * lParam its outcome (at once where it has ended already). Returns SNTP_REASON_OK,
 * SNTP_QUERY_UNKNOWN, or BAD_ARGUMENT (window 0, or a system without windows). */
SNTP_API uint16_t SNTP_CALL SNTPNotifyWindow(SNTPQuery query, uintptr_t window, uint32_t message);

/* Cancels the query where it still runs and frees it: it sends nothing more, its sockets are
 * closed by the library's thread within milliseconds, nothing is written or posted afterwards, and the handle
 * (and its event object) is invalid from this call on. Never waits, whatever the query is doing
 * (a name look-up that the system cannot interrupt ends on its own, and its query with it).
 * Returns SNTP_REASON_OK or SNTP_QUERY_UNKNOWN. */
SNTP_API uint16_t SNTP_CALL SNTPCloseQuery(SNTPQuery query);

/* A fixed English text for a reason, or for SNTP_QUERY_RUNNING and SNTP_QUERY_UNKNOWN; never null
 * (unknown numbers have one too). */
SNTP_API const char* SNTP_CALL SNTPReasonText(uint16_t reason);

#ifdef __cplusplus
inline SNTPOptions sntp_options_init_() {
    SNTPOptions o = SNTPOptions();
    o.size = sizeof o;
    return o;
}
inline SNTPSelection sntp_selection_init_() {
    SNTPSelection s = SNTPSelection();
    s.size = sizeof s;
    return s;
}
inline SNTPResult sntp_result_init_() {
    SNTPResult r = SNTPResult();
    r.size = sizeof r;
    return r;
}
#endif

#ifdef __cplusplus
}
#endif

/* clang-format on */
#endif
