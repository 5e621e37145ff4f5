Attribute VB_Name = "SntpClient"
' The declarations of sntpclient.dll for Visual Basic 6 (and VBA on 32-bit Office). Visual Basic
' has no unsigned types: a 16-bit result comes back as Integer, a 32-bit one as Long. Its user-
' defined types align their members to at most 4 bytes, which gives the same offsets as the C
' structures here (every Double already lies on a multiple of 8). It has no 64-bit integer either:
' server_time_ns is read as Currency (the same 8 bytes; multiply by 10000 for the nanoseconds),
' and the texts are byte arrays, ended by a zero byte.
Option Explicit

Public Const SNTP_OUTCOME_OK As Integer = 0            ' reply accepted
Public Const SNTP_OUTCOME_NO_REPLY As Integer = 1      ' no reply in time
Public Const SNTP_OUTCOME_SOCKET_ERROR As Integer = 2  ' socket error
Public Const SNTP_OUTCOME_NOT_USABLE As Integer = 3    ' server not resolvable or reply not usable

Public Const SNTP_REASON_OK As Integer = 0
Public Const SNTP_REASON_TIMEOUT As Integer = 1
Public Const SNTP_REASON_NETWORK As Integer = 2
Public Const SNTP_REASON_RESOLVE As Integer = 3
Public Const SNTP_REASON_KISS As Integer = 4
Public Const SNTP_REASON_UNSYNCHRONISED As Integer = 5
Public Const SNTP_REASON_BAD_REPLY As Integer = 6
Public Const SNTP_REASON_BAD_ARGUMENT As Integer = 7
Public Const SNTP_REASON_NO_MAJORITY As Integer = 8    ' QueryServersEx: no majority agrees
Public Const SNTP_REASON_NTS_UNAVAILABLE As Integer = 9  ' a build made without OpenSSL
Public Const SNTP_REASON_NTS_CERTIFICATE As Integer = 10 ' certificate not trusted, expired, other name
Public Const SNTP_REASON_NTS_KEY_EXCHANGE As Integer = 11 ' the NTS key establishment failed
Public Const SNTP_REASON_NTS_NAK As Integer = 12       ' the server refused a fresh cookie too

' Verdicts of QueryServersEx, one per source
Public Const SNTP_VERDICT_CHOSEN As Byte = 0           ' the truechimer with the smallest root distance
Public Const SNTP_VERDICT_COMBINED As Byte = 1         ' a truechimer, part of the combined offset
Public Const SNTP_VERDICT_FALSETICKER As Byte = 2      ' its interval neither contains the region nor lies within it
Public Const SNTP_VERDICT_TOO_DISTANT As Byte = 3      ' root distance above 1.5 s
Public Const SNTP_VERDICT_NO_ANSWER As Byte = 4        ' no usable reply; its result says why
' Only where SNTPSelection.size is 56 or more (its version 2 on):
Public Const SNTP_VERDICT_NOT_COMBINED As Byte = 5     ' a truechimer too far from a reference clock to weigh in
Public Const SNTP_VERDICT_DUPLICATE As Byte = 6        ' an earlier source's address again: its result, no vote

' SNTPOptions.flags (every server), or a byte of source_flags (one server)
Public Const SNTP_FLAG_NTS As Byte = 1                 ' authenticated time (NTS); this DLL carries OpenSSL for it
Public Const SNTP_FLAG_EACH_ADDRESS As Byte = 2        ' every address of a name is a source
Public Const SNTP_FLAG_NTS_BOOTSTRAP As Byte = 4       ' QueryServersEx with NTS servers: a clock that may be years off
Public Const SNTP_SELECTION_BOOTSTRAPPED As Integer = 1 ' SNTPSelection.flags: a bootstrap's rules judged the answer

' Returned by the functions of queries in the background besides the outcomes 0-3.
Public Const SNTP_QUERY_RUNNING As Integer = 100        ' not ended yet: nothing was written
Public Const SNTP_QUERY_UNKNOWN As Integer = 101        ' no such query: never started, or closed
Public Const SNTP_WAIT_FOREVER As Long = &HFFFFFFFF     ' SNTPWaitQuery: no limit

' The sizes of the first versions of SNTPOptions.
Public Const SNTP_OPTIONS_SIZE_V1 As Long = 20
Public Const SNTP_OPTIONS_SIZE_V2 As Long = 24

' The size of the first version of SNTPSelection.
Public Const SNTP_SELECTION_SIZE_V1 As Long = 48
Public Const SNTP_SELECTION_SIZE_V2 As Long = 56

' The size of the first version of SNTPResult, for callers built before the second.
Public Const SNTP_RESULT_SIZE_V1 As Long = 112
Public Const SNTP_RESULT_SIZE_V2 As Long = 256

Public Type SNTPOptions          ' 28 bytes
    size As Long                 ' 0: 28, the size in C
    timeout_ms As Long           ' 4: 0 means 4000
    samples As Long              ' 8: 1 to 8; 0 means 1
    interval_ms As Long          ' 12: 0 means 2000
    port As Integer              ' 16: 0 means 123
    family As Byte               ' 18: 0 any, 4, 6
    ' version 2
    flags As Byte                ' 19: SNTP_FLAG_EACH_ADDRESS
    nts_trust As Long            ' 20: the address of an ANSI text (CAs to trust), or 0
    ' version 3
    source_flags As Long         ' 24: 0, or VarPtr(flags(0)) of one byte per server
End Type

Public Type SNTPResult           ' 272 bytes
    size As Long                 ' 0: 272, the size in C
    outcome As Integer           ' 4
    reason As Integer            ' 6
    offset As Double             ' 8: seconds, server UTC minus this machine's UTC
    delay As Double              ' 16
    root_delay As Double         ' 24
    root_dispersion As Double    ' 32
    server_time_ns As Currency   ' 40: the 64-bit count, read as Currency
    reference_id As Long         ' 48
    stratum As Byte              ' 52
    leap As Byte                 ' 53
    version As Byte              ' 54
    poll As Byte                 ' 55: signed in C
    precision As Byte            ' 56: signed in C
    kiss_code(0 To 4) As Byte    ' 57
    address(0 To 45) As Byte     ' 62
    samples As Integer           ' 108
    ' version 2
    root_distance As Double      ' 112: seconds, the most the offset can be wrong by
    system_error As Long         ' 120: the system's code of the call that failed, 0 when none
    ignored As Integer           ' 124: datagrams that came and were not taken
    authenticated As Byte        ' 126: 1 when the reply reported was authenticated
    reserved As Byte             ' 127
    detail(0 To 127) As Byte     ' 128: the system's words for a failure, else empty
    ' version 3
    reference_time_ns As Currency ' 256: the server's reference time, ns since 1970 UTC, as Currency
    server As Integer            ' 264: the index of the server text the source came from
    reserved3(0 To 5) As Byte    ' 266
End Type

Public Type SNTPSelection        ' 184 bytes
    size As Long                 ' 0: 184, the size in C
    outcome As Integer           ' 4: 0 when a majority agreed
    reason As Integer            ' 6: OK, NO_MAJORITY, or the last source's reason
    offset As Double             ' 8: seconds, the combined truechimers' offsets, within [low, high]
    root_distance As Double      ' 16: the chosen source's
    low As Double                ' 24: the region that more than half of the intervals share
    high As Double               ' 32
    sources As Integer           ' 40: results written, repeats included
    usable As Integer            ' 42: sources that gave a usable reply
    truechimers As Integer       ' 44: sources whose interval contains [low, high] or lies within it
    chosen As Integer            ' 46: index of the chosen source, -1 none
    ' version 2
    authenticated As Integer     ' 48: of the truechimers, the authenticated ones
    ' version 3
    flags As Integer             ' 50: SNTP_SELECTION_BOOTSTRAPPED
    nts_asked As Integer         ' 52: sources asked with NTS, repeats not counted
    nts_authenticated As Integer ' 54: of them, those with an authenticated usable reply
    detail(0 To 127) As Byte     ' 56: what the selection missed, zero-terminated
End Type

Public Declare Function QueryServer Lib "sntpclient.dll" (ByVal host As String, ByRef offset As Double) As Integer
Public Declare Sub SNTPCleanUp Lib "sntpclient.dll" ()
Public Declare Function isConnected Lib "sntpclient.dll" () As Byte
Public Declare Sub setLoopFunction Lib "sntpclient.dll" (ByVal p As Long)
Public Declare Function QueryServerEx Lib "sntpclient.dll" (ByVal server As String, ByRef options As SNTPOptions, ByRef result As SNTPResult) As Integer
' The same with the default options (pass 0& for them).
Public Declare Function QueryServerExDefault Lib "sntpclient.dll" Alias "QueryServerEx" (ByVal server As String, ByVal noOptions As Long, ByRef result As SNTPResult) As Integer

' Makes texts() the ANSI copies of servers(), ending in a zero byte, and pointers() their
' addresses, for the functions that take an array of text pointers; returns how many.
Private Function TextPointers(servers() As String, texts() As String, pointers() As Long) As Long
    Dim n As Long, i As Long
    n = UBound(servers) - LBound(servers) + 1
    ReDim texts(0 To n - 1)
    ReDim pointers(0 To n - 1)
    For i = 0 To n - 1
        texts(i) = StrConv(servers(LBound(servers) + i) & vbNullChar, vbFromUnicode)
        pointers(i) = StrPtr(texts(i))
    Next
    TextPointers = n
End Function

'  Sets options.nts_trust to the ANSI copy of path (a PEM file or folder of the certificate
' authorities to trust for NTS; "" for the system's "ROOT" store, 0 in nts_trust), which it
' makes in keep: keep must live as long as the call that the options go to (SNTPStartQuery copies
' the text, so until it returns).
Public Sub SetTrust(ByRef options As SNTPOptions, ByVal path As String, ByRef keep As String)
    If Len(path) = 0 Then
        keep = ""
        options.nts_trust = 0
        Exit Sub
    End If
    keep = StrConv(path & vbNullChar, vbFromUnicode)
    options.nts_trust = StrPtr(keep)
End Sub

' QueryServersEx takes an array of pointers to ANSI texts; QueryServersEx below makes it from a
' String array.
Private Declare Function QueryServersExPointers Lib "sntpclient.dll" Alias "QueryServersEx" (ByRef servers As Long, ByVal count As Long, ByRef options As SNTPOptions, ByRef results As SNTPResult, ByRef verdicts As Byte, ByVal capacity As Long, ByRef selection As SNTPSelection) As Integer

' Asks every server of servers() at once and selects which to believe. results() (each with
' size = 272) and verdicts() must have room for the sources, from their lower bounds on.
Public Function QueryServersEx(servers() As String, ByRef options As SNTPOptions, results() As SNTPResult, verdicts() As Byte, ByRef selection As SNTPSelection) As Integer
    Dim n As Long, texts() As String, pointers() As Long
    n = TextPointers(servers, texts, pointers)
    QueryServersEx = QueryServersExPointers(pointers(0), n, options, results(LBound(results)), _
        verdicts(LBound(verdicts)), UBound(results) - LBound(results) + 1, selection)
End Function

' Queries in the background. A handle is a Long (0 never); close every query started.
Private Declare Function SNTPStartQueryPointers Lib "sntpclient.dll" Alias "SNTPStartQuery" (ByRef servers As Long, ByVal count As Long, ByRef options As SNTPOptions, ByVal capacity As Long, ByRef query As Long, ByRef failure As SNTPResult) As Integer
Public Declare Function SNTPPollQuery Lib "sntpclient.dll" (ByVal query As Long, ByRef results As SNTPResult, ByRef verdicts As Byte, ByVal capacity As Long, ByRef selection As SNTPSelection) As Integer
Public Declare Function SNTPWaitQuery Lib "sntpclient.dll" (ByVal query As Long, ByVal timeoutMs As Long, ByRef results As SNTPResult, ByRef verdicts As Byte, ByVal capacity As Long, ByRef selection As SNTPSelection) As Integer
Public Declare Function SNTPQueryEvent Lib "sntpclient.dll" (ByVal query As Long) As Long
Public Declare Function SNTPNotifyWindow Lib "sntpclient.dll" (ByVal query As Long, ByVal hWnd As Long, ByVal message As Long) As Integer
Public Declare Function SNTPCloseQuery Lib "sntpclient.dll" (ByVal query As Long) As Integer

' Starts the query of every server of servers() in the background and returns at once: 0 with the
' handle in query, or the reason it did not start (failure.detail says what was wrong). The texts
' are copied: the array may go. A form polls it from a Timer (SNTPPollQuery gives
' SNTP_QUERY_RUNNING until the end) and closes it with SNTPCloseQuery, also to cancel it.
Public Function SNTPStartQuery(servers() As String, ByRef options As SNTPOptions, ByVal capacity As Long, ByRef query As Long, ByRef failure As SNTPResult) As Integer
    Dim n As Long, texts() As String, pointers() As Long
    n = TextPointers(servers, texts, pointers)
    SNTPStartQuery = SNTPStartQueryPointers(pointers(0), n, options, capacity, query, failure)
End Function

' SNTPReasonText returns a pointer to a fixed text; SNTPReasonText below copies it into a String.
Private Declare Function SNTPReasonTextPointer Lib "sntpclient.dll" Alias "SNTPReasonText" (ByVal reason As Integer) As Long
Private Declare Function lstrlenA Lib "kernel32" (ByVal text As Long) As Long
Private Declare Sub CopyMemory Lib "kernel32" Alias "RtlMoveMemory" (ByRef destination As Any, ByVal source As Long, ByVal length As Long)

' The fixed English text of a reason.
Public Function SNTPReasonText(ByVal reason As Integer) As String
    Dim p As Long, n As Long
    Dim bytes() As Byte
    p = SNTPReasonTextPointer(reason)
    n = lstrlenA(p)
    If n = 0 Then Exit Function
    ReDim bytes(0 To n - 1)
    CopyMemory bytes(0), p, n
    SNTPReasonText = StrConv(bytes, vbUnicode)
End Function

' The text of a byte array that ends with a zero byte.
Public Function TextOf(bytes() As Byte) As String
    Dim i As Long
    For i = LBound(bytes) To UBound(bytes)
        If bytes(i) = 0 Then Exit For
        TextOf = TextOf & Chr$(bytes(i))
    Next
End Function

' Example:
'   Dim r As SNTPResult
'   r.size = 272
'   If QueryServerExDefault("pool.ntp.org", 0&, r) = 0 Then
'       Debug.Print "offset " & r.offset & " s from " & TextOf(r.address)
'   Else
'       Debug.Print "failed: " & SNTPReasonText(r.reason) & " " & TextOf(r.detail)
'   End If
