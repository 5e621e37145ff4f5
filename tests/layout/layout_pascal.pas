{ The layout of the Pascal records, in the form of layout.txt; with a server given, one extended
  query through them. }
program layout_pascal;

{$MODE DELPHI}

uses SntpClient, SysUtils;

var
  o: TSNTPOptions;
  r: TSNTPResult;
  sel: TSNTPSelection;
  servers: array[0..1] of PAnsiChar;
  results: array[0..1] of TSNTPResult;
  verdicts: array[0..1] of Byte;
  code: Word;

procedure Line(const name: string; value: PtrUInt);
begin
  WriteLn(name, ' ', value);
end;

begin
  Line('pointer', SizeOf(Pointer));
  Line('SNTPOptions size', SizeOf(TSNTPOptions));
  Line('SNTPOptions.size', PtrUInt(@o.size) - PtrUInt(@o));
  Line('SNTPOptions.timeout_ms', PtrUInt(@o.timeout_ms) - PtrUInt(@o));
  Line('SNTPOptions.samples', PtrUInt(@o.samples) - PtrUInt(@o));
  Line('SNTPOptions.interval_ms', PtrUInt(@o.interval_ms) - PtrUInt(@o));
  Line('SNTPOptions.port', PtrUInt(@o.port) - PtrUInt(@o));
  Line('SNTPOptions.family', PtrUInt(@o.family) - PtrUInt(@o));
  Line('SNTPOptions.flags', PtrUInt(@o.flags) - PtrUInt(@o));
  Line('SNTPOptions.nts_trust', PtrUInt(@o.nts_trust) - PtrUInt(@o));
  Line('SNTPOptions.source_flags', PtrUInt(@o.source_flags) - PtrUInt(@o));
  Line('SNTPResult size', SizeOf(TSNTPResult));
  Line('SNTPResult.size', PtrUInt(@r.size) - PtrUInt(@r));
  Line('SNTPResult.outcome', PtrUInt(@r.outcome) - PtrUInt(@r));
  Line('SNTPResult.reason', PtrUInt(@r.reason) - PtrUInt(@r));
  Line('SNTPResult.offset', PtrUInt(@r.offset) - PtrUInt(@r));
  Line('SNTPResult.delay', PtrUInt(@r.delay) - PtrUInt(@r));
  Line('SNTPResult.root_delay', PtrUInt(@r.root_delay) - PtrUInt(@r));
  Line('SNTPResult.root_dispersion', PtrUInt(@r.root_dispersion) - PtrUInt(@r));
  Line('SNTPResult.server_time_ns', PtrUInt(@r.server_time_ns) - PtrUInt(@r));
  Line('SNTPResult.reference_id', PtrUInt(@r.reference_id) - PtrUInt(@r));
  Line('SNTPResult.stratum', PtrUInt(@r.stratum) - PtrUInt(@r));
  Line('SNTPResult.leap', PtrUInt(@r.leap) - PtrUInt(@r));
  Line('SNTPResult.version', PtrUInt(@r.version) - PtrUInt(@r));
  Line('SNTPResult.poll', PtrUInt(@r.poll) - PtrUInt(@r));
  Line('SNTPResult.precision', PtrUInt(@r.precision) - PtrUInt(@r));
  Line('SNTPResult.kiss_code', PtrUInt(@r.kiss_code) - PtrUInt(@r));
  Line('SNTPResult.address', PtrUInt(@r.address) - PtrUInt(@r));
  Line('SNTPResult.samples', PtrUInt(@r.samples) - PtrUInt(@r));
  Line('SNTPResult.root_distance', PtrUInt(@r.root_distance) - PtrUInt(@r));
  Line('SNTPResult.system_error', PtrUInt(@r.system_error) - PtrUInt(@r));
  Line('SNTPResult.ignored', PtrUInt(@r.ignored) - PtrUInt(@r));
  Line('SNTPResult.authenticated', PtrUInt(@r.authenticated) - PtrUInt(@r));
  Line('SNTPResult.reserved', PtrUInt(@r.reserved) - PtrUInt(@r));
  Line('SNTPResult.detail', PtrUInt(@r.detail) - PtrUInt(@r));
  Line('SNTPResult.reference_time_ns', PtrUInt(@r.reference_time_ns) - PtrUInt(@r));
  Line('SNTPResult.server', PtrUInt(@r.server) - PtrUInt(@r));
  Line('SNTPResult.reserved3', PtrUInt(@r.reserved3) - PtrUInt(@r));
  Line('SNTPSelection size', SizeOf(TSNTPSelection));
  Line('SNTPSelection.size', PtrUInt(@sel.size) - PtrUInt(@sel));
  Line('SNTPSelection.outcome', PtrUInt(@sel.outcome) - PtrUInt(@sel));
  Line('SNTPSelection.reason', PtrUInt(@sel.reason) - PtrUInt(@sel));
  Line('SNTPSelection.offset', PtrUInt(@sel.offset) - PtrUInt(@sel));
  Line('SNTPSelection.root_distance', PtrUInt(@sel.root_distance) - PtrUInt(@sel));
  Line('SNTPSelection.low', PtrUInt(@sel.low) - PtrUInt(@sel));
  Line('SNTPSelection.high', PtrUInt(@sel.high) - PtrUInt(@sel));
  Line('SNTPSelection.sources', PtrUInt(@sel.sources) - PtrUInt(@sel));
  Line('SNTPSelection.usable', PtrUInt(@sel.usable) - PtrUInt(@sel));
  Line('SNTPSelection.truechimers', PtrUInt(@sel.truechimers) - PtrUInt(@sel));
  Line('SNTPSelection.chosen', PtrUInt(@sel.chosen) - PtrUInt(@sel));
  Line('SNTPSelection.authenticated', PtrUInt(@sel.authenticated) - PtrUInt(@sel));
  Line('SNTPSelection.flags', PtrUInt(@sel.flags) - PtrUInt(@sel));
  Line('SNTPSelection.nts_asked', PtrUInt(@sel.nts_asked) - PtrUInt(@sel));
  Line('SNTPSelection.nts_authenticated', PtrUInt(@sel.nts_authenticated) - PtrUInt(@sel));
  Line('SNTPSelection.detail', PtrUInt(@sel.detail) - PtrUInt(@sel));
  if ParamCount >= 1 then
  begin
    FillChar(r, SizeOf(r), 0);
    r.size := SizeOf(r);
    code := QueryServerEx(PAnsiChar(AnsiString(ParamStr(1))), nil, @r);
    WriteLn('query: ', code, ' ', r.reason, ' ', FormatFloat('0.000000', r.offset), ' ',
            PAnsiChar(@r.address[0]), ' ', SNTPReasonText(r.reason));
    { The same server twice, through QueryServersEx: two sources that agree. }
    servers[0] := PAnsiChar(AnsiString(ParamStr(1)));
    servers[1] := servers[0];
    FillChar(results, SizeOf(results), 0);
    results[0].size := SizeOf(TSNTPResult);
    results[1].size := SizeOf(TSNTPResult);
    FillChar(sel, SizeOf(sel), 0);
    sel.size := SizeOf(sel);
    code := QueryServersEx(@servers[0], 2, nil, @results[0], @verdicts[0], 2, @sel);
    WriteLn('several: ', code, ' ', sel.reason, ' ', FormatFloat('0.000000', sel.offset), ' ',
            sel.sources, ' ', sel.truechimers);
  end;
end.
