Attribute VB_Name = "SntpClient"
' The declarations of sntpclient.dll for Visual Basic 6 (and VBA on 32-bit Office). Visual Basic
' has no unsigned types: a 16-bit result comes back as Integer, a 32-bit one as Long. Its user-
' defined types align their members to at most 4 bytes, which gives the same offsets as the C
' structures here (every Double already lies on a multiple of 8). It has no 64-bit integer either:
' server_time_ns is read as Currency (the same 8 bytes; multiply by 10000 for the nanoseconds),
' and the texts are byte arrays, ended by a zero byte.
Option Explicit

Public Const SNTP_REASON_OK As Integer = 0
Public Const SNTP_REASON_TIMEOUT As Integer = 1
Public Const SNTP_REASON_NETWORK As Integer = 2
Public Const SNTP_REASON_RESOLVE As Integer = 3
Public Const SNTP_REASON_KISS As Integer = 4
Public Const SNTP_REASON_UNSYNCHRONISED As Integer = 5
Public Const SNTP_REASON_BAD_REPLY As Integer = 6
Public Const SNTP_REASON_BAD_ARGUMENT As Integer = 7

Public Type SNTPOptions          ' 20 bytes
    size As Long                 ' 0: 20, the size in C
    timeout_ms As Long           ' 4: 0 means 4000
    samples As Long              ' 8: 1 to 8; 0 means 1
    interval_ms As Long          ' 12: 0 means 2000
    port As Integer              ' 16: 0 means 123
    family As Byte               ' 18: 0 any, 4, 6
End Type

Public Type SNTPResult           ' 112 bytes
    size As Long                 ' 0: 112, the size in C (set it so: Len may leave out the end's padding)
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
End Type

Public Declare Function QueryServer Lib "sntpclient.dll" (ByVal host As String, ByRef offset As Double) As Integer
Public Declare Sub SNTPCleanUp Lib "sntpclient.dll" ()
Public Declare Function isConnected Lib "sntpclient.dll" () As Byte
Public Declare Sub setLoopFunction Lib "sntpclient.dll" (ByVal p As Long)
Public Declare Function QueryServerEx Lib "sntpclient.dll" (ByVal server As String, ByRef options As SNTPOptions, ByRef result As SNTPResult) As Integer
' The same with the default options (pass 0& for them).
Public Declare Function QueryServerExDefault Lib "sntpclient.dll" Alias "QueryServerEx" (ByVal server As String, ByVal noOptions As Long, ByRef result As SNTPResult) As Integer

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
'   r.size = 112
'   If QueryServerExDefault("pool.ntp.org", 0&, r) = 0 Then
'       Debug.Print "offset " & r.offset & " s from " & TextOf(r.address)
'   Else
'       Debug.Print "failed, reason " & r.reason
'   End If
