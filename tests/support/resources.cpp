// Counting what a process holds: descriptors, handles, hidden windows, threads, resident memory.
#include "tests/support/resources.h"

#include <cstdio>
#include <cstring>

#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <tlhelp32.h>
#else
#include <dirent.h>
#include <sys/resource.h>
#endif

namespace testing_support {

#ifdef _WIN32
int OpenDescriptors() { return 0; }

int HiddenWindows() {
    int count = 0;
    HWND window = nullptr;
    while ((window = FindWindowExA(HWND_MESSAGE, window, "SntpClientHiddenWindow", nullptr)) !=
           nullptr)
        ++count;
    return count;
}

// Counted by asking after each handle value rather than with GetProcessHandleCount, which Wine
// answers with 0 whatever the process holds. Handles are multiples of four, and both systems give
// the lowest free value: the count stops 2048 values past the last handle found.
int OpenHandles() {
    int count = 0;
    ULONG_PTR last = 0;
    for (ULONG_PTR value = 4; value < (ULONG_PTR{1} << 20) && value - last <= 4 * 2048;
         value += 4) {
        DWORD flags = 0;
        if (GetHandleInformation(reinterpret_cast<HANDLE>(value), &flags)) {
            ++count;
            last = value;
        }
    }
    return count;
}

int Threads() {
    const HANDLE snapshot = CreateToolhelp32Snapshot(TH32CS_SNAPTHREAD, 0);
    if (snapshot == INVALID_HANDLE_VALUE) return -1;
    THREADENTRY32 entry;
    entry.dwSize = sizeof entry;
    int count = 0;
    for (BOOL more = Thread32First(snapshot, &entry); more; more = Thread32Next(snapshot, &entry))
        if (entry.th32OwnerProcessID == GetCurrentProcessId()) ++count;
    CloseHandle(snapshot);
    return count;
}

long ResidentKiB() {
    PROCESS_MEMORY_COUNTERS counters;
    if (!GetProcessMemoryInfo(GetCurrentProcess(), &counters, sizeof counters)) return -1;
    return static_cast<long>(counters.WorkingSetSize / 1024);
}
#else
namespace {
int EntriesOf(const char* folder) {
    DIR* dir = opendir(folder);
    if (dir == nullptr) return -1;
    int count = 0;
    while (const dirent* entry = readdir(dir))
        if (entry->d_name[0] != '.') ++count;
    closedir(dir);
    return count;
}
}  // namespace

// (Plus two, for "." and ".." of the folder: only differences of counts are compared.)
int OpenDescriptors() { return EntriesOf("/proc/self/fd") + 2; }

int HiddenWindows() { return 0; }
int OpenHandles() { return 0; }
int Threads() { return EntriesOf("/proc/self/task"); }

long ResidentKiB() {
    std::FILE* status = std::fopen("/proc/self/status", "r");
    if (status == nullptr) return -1;
    char line[256];
    long kib = -1;
    while (std::fgets(line, sizeof line, status) != nullptr)
        if (std::sscanf(line, "VmRSS: %ld kB", &kib) == 1) break;
    std::fclose(status);
    return kib;
}
#endif

double ProcessorSeconds() {
#ifdef _WIN32
    FILETIME created, exited, kernel, user;
    GetProcessTimes(GetCurrentProcess(), &created, &exited, &kernel, &user);
    const auto seconds = [](const FILETIME& t) {
        return static_cast<double>((static_cast<unsigned long long>(t.dwHighDateTime) << 32) |
                                   t.dwLowDateTime) /
               1e7;
    };
    return seconds(kernel) + seconds(user);
#else
    rusage usage;
    getrusage(RUSAGE_SELF, &usage);
    return static_cast<double>(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec) +
           static_cast<double>(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
#endif
}

std::string ResourceLine() {
    char line[160];
    std::snprintf(line, sizeof line,
                  "descriptors %d, handles %d, hidden windows %d, threads %d, resident %ld KiB",
                  OpenDescriptors(), OpenHandles(), HiddenWindows(), Threads(), ResidentKiB());
    return line;
}

}  // namespace testing_support
