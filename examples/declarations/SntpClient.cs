// The declarations of sntpclient for C# (P/Invoke). On 32-bit Windows the DLL's functions are
// __stdcall; elsewhere the convention is the platform's one (the attribute is then ignored).
// The structures match include/sntpclient.h field for field; the tests check their layout and
// call the library through them (Mono, against libsntpclient.so).
using System;
using System.Runtime.InteropServices;

public static class SntpClient
{
    const string Library = "sntpclient";  // sntpclient.dll, libsntpclient.so

    // Outcomes of QueryServer and QueryServerEx.
    public const ushort OutcomeOk = 0, OutcomeNoReply = 1, OutcomeSocketError = 2,
        OutcomeNotUsable = 3;

    // Reasons of QueryServerEx.
    public const ushort ReasonOk = 0, ReasonTimeout = 1, ReasonNetwork = 2, ReasonResolve = 3,
        ReasonKiss = 4, ReasonUnsynchronised = 5, ReasonBadReply = 6, ReasonBadArgument = 7,
        ReasonNoMajority = 8, ReasonNtsUnavailable = 9, ReasonNtsCertificate = 10,
        ReasonNtsKeyExchange = 11, ReasonNtsNak = 12;

    // Verdicts of QueryServersEx, one per source.
    public const byte VerdictChosen = 0, VerdictCombined = 1, VerdictFalseticker = 2,
        VerdictTooDistant = 3, VerdictNoAnswer = 4,
        // Only where Selection.size is 56 or more (its version 2 on):
        VerdictNotCombined = 5,  // a truechimer too far from a reference clock to weigh in
        VerdictDuplicate = 6;    // an earlier source's address again: its result, no vote

    // Options.flags: with QueryServersEx, every address of a name is a source.
    public const byte FlagEachAddress = 2;
    // Options.flags (every server) or Options.source_flags[i] (server i): authenticated time
    // (NTS, RFC 8915); a null nts_trust is the system's store ("ROOT" on Windows).
    public const byte FlagNts = 1;
    // Options.flags, with QueryServersEx or SNTPStartQuery and NTS servers: a machine whose clock
    // may be years off; certificates judged in full but for the time, the answer only where two
    // independent authenticated servers agree within their certificates' spans.
    public const byte FlagNtsBootstrap = 4;
    // Selection.flags: a bootstrap's rules judged the answer.
    public const ushort SelectionBootstrapped = 1;

    // Returned by the functions of queries in the background besides the outcomes 0-3.
    public const ushort QueryRunning = 100, QueryUnknown = 101;
    // WaitQuery: no limit.
    public const uint WaitForever = 0xFFFFFFFF;

    // The sizes of the first versions of Options.
    public const uint OptionsSizeV1 = 20;
    public static readonly uint OptionsSizeV2 = IntPtr.Size == 8 ? 32u : 24u;

    // The sizes of the first versions of Selection.
    public const uint SelectionSizeV1 = 48, SelectionSizeV2 = 56;

    // The size of the first version of Result, for callers built before the second.
    public const uint ResultSizeV1 = 112;
    public const uint ResultSizeV2 = 256;

    [StructLayout(LayoutKind.Sequential)]
    public struct Options
    {
        public uint size;         // Marshal.SizeOf(typeof(Options))
        public uint timeout_ms;   // 0 means 4000
        public uint samples;      // 1 to 8; 0 means 1
        public uint interval_ms;  // 0 means 2000
        public ushort port;       // 0 means 123
        public byte family;       // 0 any, 4, 6
        // version 2
        public byte flags;        // FlagEachAddress
        [MarshalAs(UnmanagedType.LPStr)] public string nts_trust;  // CAs to trust, or null
        // version 3: IntPtr.Zero, or one byte per server (a pinned byte[]; FlagNts asks that
        // server with NTS)
        public IntPtr source_flags;
    }

    [StructLayout(LayoutKind.Sequential, CharSet = CharSet.Ansi)]
    public struct Result
    {
        public uint size;         // Marshal.SizeOf(typeof(Result)), set by the caller
        public ushort outcome;
        public ushort reason;
        public double offset;     // seconds, server UTC minus this machine's UTC
        public double delay;
        public double root_delay;
        public double root_dispersion;
        public long server_time_ns;
        public uint reference_id;
        public byte stratum, leap, version;
        public sbyte poll, precision;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 5)] public string kiss_code;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 46)] public string address;
        public ushort samples;
        // version 2
        public double root_distance;  // seconds: the most the offset can be wrong by
        public int system_error;      // the system's code of the call that failed, 0 when none
        public ushort ignored;        // datagrams that came and were not taken
        public byte authenticated;    // 1 when the reply reported was authenticated
        public byte reserved;
        [MarshalAs(UnmanagedType.ByValTStr, SizeConst = 128)] public string detail;
        // version 3
        public long reference_time_ns;  // the server's reference time, ns since 1970 UTC; 0 without one
        public ushort server;           // the index of the server text the source came from
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 6)] public byte[] reserved3;
    }

    [StructLayout(LayoutKind.Sequential)]
    public struct Selection
    {
        public uint size;             // Marshal.SizeOf(typeof(Selection)), set by the caller
        public ushort outcome;        // 0 when a majority agreed
        public ushort reason;         // OK, NO_MAJORITY, or the last source's reason
        public double offset;         // seconds: the combined truechimers' offsets, weighted
        public double root_distance;  // the chosen source's
        public double low, high;      // the region that more than half of the intervals share
        public ushort sources, usable, truechimers;
        public short chosen;          // index of the chosen source, -1 none
        // version 2
        public ushort authenticated;  // of the truechimers, the authenticated ones
        // version 3
        public ushort flags;          // SelectionBootstrapped
        public ushort nts_asked;      // sources asked with NTS, repeats not counted
        public ushort nts_authenticated;  // of them, those with an authenticated usable reply
        [MarshalAs(UnmanagedType.ByValArray, SizeConst = 128)] public byte[] detail;  // what the selection missed
    }

    [UnmanagedFunctionPointer(CallingConvention.StdCall)]
    public delegate void LoopFunction();

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern ushort QueryServer(string host, out double offset);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
    public static extern void SNTPCleanUp();

    [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
    public static extern byte isConnected();

    [DllImport(Library, CallingConvention = CallingConvention.StdCall)]
    public static extern void setLoopFunction(LoopFunction p);

    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern ushort QueryServerEx(string server, ref Options options, ref Result result);

    // The same with the default options (a null pointer).
    [DllImport(Library, EntryPoint = "QueryServerEx", CallingConvention = CallingConvention.StdCall,
               CharSet = CharSet.Ansi)]
    public static extern ushort QueryServerEx(string server, IntPtr noOptions, ref Result result);

    // servers: the texts; results and verdicts: room for `capacity` sources (each result's size
    // set); verdicts may be null.
    [DllImport(Library, CallingConvention = CallingConvention.StdCall, CharSet = CharSet.Ansi)]
    public static extern ushort QueryServersEx(
        [MarshalAs(UnmanagedType.LPArray, ArraySubType = UnmanagedType.LPStr)] string[] servers,
        uint count, ref Options options, [In, Out] Result[] results, [Out] byte[] verdicts,
        uint capacity, ref Selection selection);

    // Queries in the background: a handle (0 never) that is polled, waited for or watched through
    // its event (a HANDLE: new ManualResetEvent(false) { SafeWaitHandle = new SafeWaitHandle(e, false) }),
    // and closed with CloseQuery, also to cancel it. failure may be passed as IntPtr.Zero only
    // through an overload of your own; here it is a ref Result with its size set.
    [DllImport(Library, EntryPoint = "SNTPStartQuery", CallingConvention = CallingConvention.StdCall,
               CharSet = CharSet.Ansi)]
    public static extern ushort StartQuery(
        [MarshalAs(UnmanagedType.LPArray, ArraySubType = UnmanagedType.LPStr)] string[] servers,
        uint count, ref Options options, uint capacity, out uint query, ref Result failure);

    [DllImport(Library, EntryPoint = "SNTPPollQuery", CallingConvention = CallingConvention.StdCall)]
    public static extern ushort PollQuery(uint query, [In, Out] Result[] results,
                                          [Out] byte[] verdicts, uint capacity,
                                          ref Selection selection);

    [DllImport(Library, EntryPoint = "SNTPWaitQuery", CallingConvention = CallingConvention.StdCall)]
    public static extern ushort WaitQuery(uint query, uint timeoutMs, [In, Out] Result[] results,
                                          [Out] byte[] verdicts, uint capacity,
                                          ref Selection selection);

    [DllImport(Library, EntryPoint = "SNTPQueryEvent", CallingConvention = CallingConvention.StdCall)]
    public static extern IntPtr QueryEvent(uint query);

    [DllImport(Library, EntryPoint = "SNTPNotifyWindow", CallingConvention = CallingConvention.StdCall)]
    public static extern ushort NotifyWindow(uint query, UIntPtr window, uint message);

    [DllImport(Library, EntryPoint = "SNTPCloseQuery", CallingConvention = CallingConvention.StdCall)]
    public static extern ushort CloseQuery(uint query);

    [DllImport(Library, EntryPoint = "SNTPReasonText", CallingConvention = CallingConvention.StdCall)]
    static extern IntPtr ReasonTextPointer(ushort reason);

    public static string ReasonText(ushort reason) => Marshal.PtrToStringAnsi(ReasonTextPointer(reason));
}
