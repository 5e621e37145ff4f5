{ The layout of the Pascal records, in the form of layout.txt; with a server given, one extended
  query through them. }
program layout_pascal;

{$MODE DELPHI}

uses SntpClient, SysUtils;

var
  o: TSNTPOptions;
  r: TSNTPResult;
  code: Word;

procedure Line(const name: string; value: PtrUInt);
begin
  WriteLn(name, ' ', value);
end;

begin
  Line('SNTPOptions size', SizeOf(TSNTPOptions));
  Line('SNTPOptions.size', PtrUInt(@o.size) - PtrUInt(@o));
  Line('SNTPOptions.timeout_ms', PtrUInt(@o.timeout_ms) - PtrUInt(@o));
  Line('SNTPOptions.samples', PtrUInt(@o.samples) - PtrUInt(@o));
  Line('SNTPOptions.interval_ms', PtrUInt(@o.interval_ms) - PtrUInt(@o));
  Line('SNTPOptions.port', PtrUInt(@o.port) - PtrUInt(@o));
  Line('SNTPOptions.family', PtrUInt(@o.family) - PtrUInt(@o));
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
  if ParamCount >= 1 then
  begin
    FillChar(r, SizeOf(r), 0);
    r.size := SizeOf(r);
    code := QueryServerEx(PAnsiChar(AnsiString(ParamStr(1))), nil, @r);
    WriteLn('query: ', code, ' ', r.reason, ' ', FormatFloat('0.000000', r.offset), ' ',
            PAnsiChar(@r.address[0]), ' ', SNTPReasonText(r.reason));
  end;
end.
