// The layout of the C# structures as the marshaller lays them out, in the form of layout.txt;
// with a server given, one extended query through them.
using System;
using System.Runtime.InteropServices;

static class LayoutCheck
{
    static void At<T>(string name, string field) =>
        Console.WriteLine(name + "." + field + " " + Marshal.OffsetOf(typeof(T), field));

    static int Main(string[] args)
    {
        Console.WriteLine("pointer " + IntPtr.Size);
        Console.WriteLine("SNTPOptions size " + Marshal.SizeOf(typeof(SntpClient.Options)));
        foreach (var f in new[] { "size", "timeout_ms", "samples", "interval_ms", "port", "family",
                                  "flags", "nts_trust", "source_flags" })
            At<SntpClient.Options>("SNTPOptions", f);
        Console.WriteLine("SNTPResult size " + Marshal.SizeOf(typeof(SntpClient.Result)));
        foreach (var f in new[] { "size", "outcome", "reason", "offset", "delay", "root_delay",
                                  "root_dispersion", "server_time_ns", "reference_id", "stratum",
                                  "leap", "version", "poll", "precision", "kiss_code", "address",
                                  "samples", "root_distance", "system_error", "ignored",
                                  "authenticated", "reserved", "detail", "reference_time_ns",
                                  "server", "reserved3" })
            At<SntpClient.Result>("SNTPResult", f);
        Console.WriteLine("SNTPSelection size " + Marshal.SizeOf(typeof(SntpClient.Selection)));
        foreach (var f in new[] { "size", "outcome", "reason", "offset", "root_distance", "low",
                                  "high", "sources", "usable", "truechimers", "chosen", "authenticated",
                                  "flags", "nts_asked", "nts_authenticated", "detail" })
            At<SntpClient.Selection>("SNTPSelection", f);
        if (args.Length >= 1)
        {
            var r = new SntpClient.Result { size = (uint)Marshal.SizeOf(typeof(SntpClient.Result)) };
            ushort code = SntpClient.QueryServerEx(args[0], IntPtr.Zero, ref r);
            Console.WriteLine("query: " + code + " " + r.reason + " " + r.offset.ToString("0.000000",
                System.Globalization.CultureInfo.InvariantCulture) + " " + r.address + " " +
                SntpClient.ReasonText(r.reason));
            // The same server twice, through QueryServersEx: two sources that agree.
            var options = new SntpClient.Options { size = (uint)Marshal.SizeOf(typeof(SntpClient.Options)) };
            var results = new SntpClient.Result[2];
            for (int i = 0; i < 2; ++i) results[i].size = r.size;
            var verdicts = new byte[2];
            var selection = new SntpClient.Selection { size = (uint)Marshal.SizeOf(typeof(SntpClient.Selection)) };
            code = SntpClient.QueryServersEx(new[] { args[0], args[0] }, 2, ref options, results,
                                             verdicts, 2, ref selection);
            Console.WriteLine("several: " + code + " " + selection.reason + " " +
                selection.offset.ToString("0.000000", System.Globalization.CultureInfo.InvariantCulture) +
                " " + selection.sources + " " + selection.truechimers);
        }
        return 0;
    }
}
