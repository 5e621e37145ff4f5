// What a process holds of the system's resources, counted for tests that look for leaks: open
// descriptors (POSIX), kernel handles and the library's hidden windows (Windows), threads and
// resident memory (both). Each is 0 where it does not apply.
#pragma once

#include <string>

namespace testing_support {

int OpenDescriptors();
int HiddenWindows();
int OpenHandles();
int Threads();
long ResidentKiB();

// The processor time this process has used so far, user and system, in seconds.
double ProcessorSeconds();

// All of them on one line, for a test's record.
std::string ResourceLine();

}  // namespace testing_support
