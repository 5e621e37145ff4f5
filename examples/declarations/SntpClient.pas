{ The declarations of sntpclient for Delphi (32-bit Windows: sntpclient.dll, stdcall) and Free
  Pascal in Delphi mode (also on Linux, against libsntpclient.so). The records match
  include/sntpclient.h field for field; the tests check their layout and call the library
  through them. }
unit SntpClient;

{$IFDEF FPC}
  {$MODE DELPHI}
  {$PACKRECORDS C}
{$ELSE}
  {$ALIGN 8}
{$ENDIF}

interface

const
{$IFDEF MSWINDOWS}
  SntpLibrary = 'sntpclient.dll';
{$ELSE}
  SntpLibrary = 'sntpclient';
{$ENDIF}

  { Outcomes of QueryServer and QueryServerEx }
  SNTP_OUTCOME_OK = 0;            { reply accepted }
  SNTP_OUTCOME_NO_REPLY = 1;      { no reply in time }
  SNTP_OUTCOME_SOCKET_ERROR = 2;  { socket error }
  SNTP_OUTCOME_NOT_USABLE = 3;    { server not resolvable or reply not usable }

  { Reasons of QueryServerEx }
  SNTP_REASON_OK = 0;
  SNTP_REASON_TIMEOUT = 1;
  SNTP_REASON_NETWORK = 2;
  SNTP_REASON_RESOLVE = 3;
  SNTP_REASON_KISS = 4;
  SNTP_REASON_UNSYNCHRONISED = 5;
  SNTP_REASON_BAD_REPLY = 6;
  SNTP_REASON_BAD_ARGUMENT = 7;
  SNTP_REASON_NO_MAJORITY = 8;    { QueryServersEx: no majority of the sources agrees }
  SNTP_REASON_NTS_UNAVAILABLE = 9;   { a build made without OpenSSL }
  SNTP_REASON_NTS_CERTIFICATE = 10;  { the certificate is not trusted, not valid, not for the name }
  SNTP_REASON_NTS_KEY_EXCHANGE = 11; { the NTS key establishment failed }
  SNTP_REASON_NTS_NAK = 12;          { the server refused a fresh cookie too }

  { Verdicts of QueryServersEx, one per source }
  SNTP_VERDICT_CHOSEN = 0;        { '*' the truechimer with the smallest root distance }
  SNTP_VERDICT_COMBINED = 1;      { '+' a truechimer, part of the combined offset }
  SNTP_VERDICT_FALSETICKER = 2;   { 'x' its interval neither contains the region nor lies within it }
  SNTP_VERDICT_TOO_DISTANT = 3;   { 'd' root distance above 1.5 s }
  SNTP_VERDICT_NO_ANSWER = 4;     { '?' no usable reply; its result says why }
  { Only where TSNTPSelection.size is 56 or more (version 2 on): }
  SNTP_VERDICT_NOT_COMBINED = 5;  { '-' a truechimer too far from a reference clock to weigh in }
  SNTP_VERDICT_DUPLICATE = 6;     { '=' an earlier source's address again: its result, no vote }

  { TSNTPOptions.flags (every server), TSNTPOptions.source_flags^[i] (server i) }
  SNTP_FLAG_NTS = 1;              { authenticated time (NTS), on every build: the DLL carries OpenSSL }
  SNTP_FLAG_EACH_ADDRESS = 2;     { QueryServersEx: every address of a name is a source }
  SNTP_FLAG_NTS_BOOTSTRAP = 4;    { QueryServersEx with NTS servers: a clock that may be years off }
  SNTP_SELECTION_BOOTSTRAPPED = 1; { TSNTPSelection.flags: a bootstrap's rules judged the answer }

  { Returned by the functions of queries in the background besides the outcomes 0-3 }
  SNTP_QUERY_RUNNING = 100;       { not ended yet: nothing was written }
  SNTP_QUERY_UNKNOWN = 101;       { no such query: never started, or closed already }
  SNTP_WAIT_FOREVER = $FFFFFFFF;  { SNTPWaitQuery: no limit }

  { The sizes of the first versions of TSNTPOptions (the second's is that of a 32-bit program) }
  SNTP_OPTIONS_SIZE_V1 = 20;
  SNTP_OPTIONS_SIZE_V2 = {$IFDEF CPU64}32{$ELSE}24{$ENDIF};

  { The size of the first version of TSNTPSelection }
  SNTP_SELECTION_SIZE_V1 = 48;
  SNTP_SELECTION_SIZE_V2 = 56;

  { The size of the first version of TSNTPResult, for callers built before the second }
  SNTP_RESULT_SIZE_V1 = 112;
  SNTP_RESULT_SIZE_V2 = 256;

type
  TSNTPLoopFunction = procedure; stdcall;

  TSNTPOptions = record
    size: Cardinal;        { SizeOf(TSNTPOptions) }
    timeout_ms: Cardinal;  { 0 means 4000 }
    samples: Cardinal;     { 1 to 8; 0 means 1 }
    interval_ms: Cardinal; { 0 means 2000 }
    port: Word;            { 0 means 123 }
    family: Byte;          { 0 any, 4, 6 }
    { version 2 }
    flags: Byte;           { SNTP_FLAG_EACH_ADDRESS }
    nts_trust: PAnsiChar;  { the CAs to trust for authenticated time; nil: the system's }
    { version 3 }
    source_flags: PByte;   { nil, or one byte per server: SNTP_FLAG_NTS asks that one with NTS }
  end;
  PSNTPOptions = ^TSNTPOptions;

  TSNTPResult = record
    size: Cardinal;        { SizeOf(TSNTPResult), set by the caller }
    outcome: Word;
    reason: Word;
    offset: Double;        { seconds, server UTC minus this machine's UTC }
    delay: Double;
    root_delay: Double;
    root_dispersion: Double;
    server_time_ns: Int64;
    reference_id: Cardinal;
    stratum: Byte;
    leap: Byte;
    version: Byte;
    poll: ShortInt;
    precision: ShortInt;
    kiss_code: array[0..4] of AnsiChar;
    address: array[0..45] of AnsiChar;
    samples: Word;
    { version 2 }
    root_distance: Double; { seconds: the most the offset can be wrong by; 0 without a reply }
    system_error: LongInt; { the system's code of the call that failed, 0 when none }
    ignored: Word;         { datagrams that came and were not taken }
    authenticated: Byte;   { 1 when the reply reported was authenticated }
    reserved: Byte;
    detail: array[0..127] of AnsiChar; { the system's words for a failure, else empty }
    { version 3 }
    reference_time_ns: Int64; { the server's reference time, ns since 1970 UTC; 0 without one }
    server: Word;          { the index of the server text the source came from }
    reserved3: array[0..5] of Byte;
  end;
  PSNTPResult = ^TSNTPResult;

  TSNTPSelection = record
    size: Cardinal;        { SizeOf(TSNTPSelection), set by the caller }
    outcome: Word;         { 0 when a majority agreed }
    reason: Word;          { OK, NO_MAJORITY, or the last source's reason when none answered }
    offset: Double;        { seconds: the combined truechimers' offsets, within [low, high] }
    root_distance: Double; { seconds: the chosen source's }
    low: Double;           { seconds: the region that more than half of the intervals share }
    high: Double;
    sources: Word;         { results written, repeats included }
    usable: Word;          { sources that gave a usable reply }
    truechimers: Word;     { sources whose interval contains [low, high] or lies within it }
    chosen: SmallInt;      { index of the chosen source, -1 none }
    { version 2 }
    authenticated: Word;   { of the truechimers, the authenticated ones }
    { version 3 }
    flags: Word;           { SNTP_SELECTION_BOOTSTRAPPED }
    nts_asked: Word;       { sources asked with NTS, repeats not counted }
    nts_authenticated: Word; { of them, those with an authenticated usable reply }
    detail: array[0..127] of AnsiChar; { what the selection missed }
  end;
  PSNTPSelection = ^TSNTPSelection;

function QueryServer(host: PAnsiChar; offset: PDouble): Word; stdcall; external SntpLibrary;
procedure SNTPCleanUp; stdcall; external SntpLibrary;
function isConnected: Byte; stdcall; external SntpLibrary;
procedure setLoopFunction(p: TSNTPLoopFunction); stdcall; external SntpLibrary;
function QueryServerEx(server: PAnsiChar; options: PSNTPOptions; res: PSNTPResult): Word;
  stdcall; external SntpLibrary;
function SNTPReasonText(reason: Word): PAnsiChar; stdcall; external SntpLibrary;
{ servers: count pointers to texts; results: capacity records; verdicts: capacity bytes, or nil }
function QueryServersEx(servers: PPAnsiChar; count: Cardinal; options: PSNTPOptions;
  results: PSNTPResult; verdicts: PByte; capacity: Cardinal; selection: PSNTPSelection): Word;
  stdcall; external SntpLibrary;

{ Queries in the background. A handle is a Cardinal, 0 never; every query started is closed with
  SNTPCloseQuery. failure may be nil. }
function SNTPStartQuery(servers: PPAnsiChar; count: Cardinal; options: PSNTPOptions;
  capacity: Cardinal; query: PCardinal; failure: PSNTPResult): Word; stdcall; external SntpLibrary;
function SNTPPollQuery(query: Cardinal; results: PSNTPResult; verdicts: PByte; capacity: Cardinal;
  selection: PSNTPSelection): Word; stdcall; external SntpLibrary;
function SNTPWaitQuery(query: Cardinal; timeoutMs: Cardinal; results: PSNTPResult; verdicts: PByte;
  capacity: Cardinal; selection: PSNTPSelection): Word; stdcall; external SntpLibrary;
{ The event HANDLE (Windows) or file descriptor (elsewhere) ready at the end; -1 unknown }
function SNTPQueryEvent(query: Cardinal): NativeInt; stdcall; external SntpLibrary;
{ Posts message to window at the end: wParam the handle, lParam the outcome (Windows) }
function SNTPNotifyWindow(query: Cardinal; window: NativeUInt; message: Cardinal): Word;
  stdcall; external SntpLibrary;
function SNTPCloseQuery(query: Cardinal): Word; stdcall; external SntpLibrary;

implementation

end.
