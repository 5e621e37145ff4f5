// sntpquery's outputs, one formatter each: the plain lines and JSON of what one call asked; the
// monitoring plugins' status line (--check), the Prometheus text format, the stripchart and the
// old contract's lines (--legacy), each of which asks for itself.
#pragma once

#include "tools/sntpquery/asking.h"
#include "tools/sntpquery/settings.h"

namespace sntpquery {

// A line per source (an answered one on standard output, a failure on standard error; with -S
// every one on standard output after the verdict's mark), then with -S the selection's line.
void PrintPlain(const Settings& s, const Asked& a);

// One JSON object per source, then with -S one with the selection.
void PrintJson(const Settings& s, const Asked& a);

// The monitoring plugins' UNKNOWN, which is also bad usage under --check.
constexpr int kCheckUnknown = 3;

// --check, --prometheus, --stripchart and --legacy: each asks and prints; the exit status.
int Check(const Settings& s);
int Prometheus(const Settings& s);
int Stripchart(const Settings& s);
int QueryLegacy(const Settings& s);

}  // namespace sntpquery
