// sntpquery's command line: the usage text, and the options read with getopt_long.
#pragma once

#include <string>

#include "tools/sntpquery/settings.h"

namespace sntpquery {

extern const char kUsage[];

// What was wrong with the command line, as its message said it (for --check's status line).
extern std::string usageProblem;

// Parses the command line with getopt_long (both spellings, "--timeout=500", "-t500", "-4j",
// "--"); false (with a message on standard error) for bad usage.
bool Parse(int argc, char** argv, Settings& s, bool& help, bool& version);

}  // namespace sntpquery
