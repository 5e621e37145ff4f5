// sntpquery --output: the new file, and its rename into place.
#ifdef _WIN32
#define _CRT_RAND_S  // rand_s, the system's random numbers
#endif
#include "tools/sntpquery/output_file.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <fcntl.h>
#include <sys/stat.h>
#ifdef _WIN32
#include <windows.h>
#include <io.h>
#else
#include <unistd.h>
#endif

#include "tools/sntpquery/settings.h"

namespace sntpquery {

namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
int Dup(int fd) { return _dup(fd); }
void Dup2(int from, int to) { _dup2(from, to); }
void Close(int fd) { _close(fd); }
// A new file of a name no other file has: "XXXXXX" in `path` replaced with random letters until
// the system makes one that did not exist (as mkstemp does).
int OpenUnique(std::string& path) {
    const std::size_t at = path.find("XXXXXX");
    const char* const letters = "abcdefghijklmnopqrstuvwxyz0123456789";
    for (int attempt = 0; attempt < 100; ++attempt) {
        for (std::size_t i = 0; i < 6; ++i) {
            unsigned int random = 0;
            if (rand_s(&random) != 0) random = GetTickCount() + static_cast<unsigned>(attempt * 7 + i);
            path[at + i] = letters[random % 36];
        }
        const int fd =
            _open(path.c_str(), _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
        if (fd >= 0 || errno != EEXIST) return fd;
    }
    return -1;
}
bool Sync(int fd) { return _commit(fd) == 0; }
void Unlink(const char* path) { _unlink(path); }
bool Replace(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
#else
constexpr const char* kSeparators = "/";
int Dup(int fd) { return dup(fd); }
void Dup2(int from, int to) { dup2(from, to); }
void Close(int fd) { close(fd); }
// A new file of a name no other file has (mkstemp's), readable by everyone as any file the
// tool's user would write (the umask applies): the collector runs as a user of its own.
int OpenUnique(std::string& path) {
    const int fd = mkostemps(&path[0], 4, O_CLOEXEC);  // the name ends in ".tmp"
    if (fd < 0) return fd;
    const mode_t mask = umask(0);
    umask(mask);
    fchmod(fd, 0644 & ~mask);
    return fd;
}
bool Sync(int fd) { return fsync(fd) == 0; }
void Unlink(const char* path) { unlink(path); }
bool Replace(const char* from, const char* to) { return std::rename(from, to) == 0; }
#endif

// The new file while it is not in place, for the signal handler.
char toRemove[4096];

void Interrupted(int signal) {
    if (toRemove[0] != '\0') Unlink(toRemove);
    std::_Exit(128 + signal);
}

}  // namespace

bool OutputFile::Begin(const std::string& path) {
    path_ = path;
    const std::size_t slash = path.find_last_of(kSeparators);
    const std::string folder = slash == std::string::npos ? "" : path.substr(0, slash + 1);
    const std::string name = slash == std::string::npos ? path : path.substr(slash + 1);
    // A name of its own, never that of a file an earlier run left behind (a process killed
    // while its id comes again, as process 1 of every container's start does).
    temporary_ = folder + "." + name + ".XXXXXX.tmp";
    std::fflush(stdout);
    saved_ = Dup(1);
    const int fd = saved_ < 0 ? -1 : OpenUnique(temporary_);
    if (fd < 0) {
        why_ = std::strerror(errno);
        if (saved_ >= 0) Close(saved_);
        saved_ = -1;
        return false;
    }
    std::snprintf(toRemove, sizeof toRemove, "%s", temporary_.c_str());
    std::signal(SIGTERM, Interrupted);
    std::signal(SIGINT, Interrupted);
#ifdef SIGHUP
    std::signal(SIGHUP, Interrupted);
#endif
    Dup2(fd, 1);
    Close(fd);
    return true;
}

bool OutputFile::Finish() {
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout) && Sync(1);
    const int error = errno;
    Dup2(saved_, 1);
    Close(saved_);
    clearerr(stdout);
    if (written && Replace(temporary_.c_str(), path_.c_str())) {
        toRemove[0] = '\0';
        return true;
    }
    why_ = std::strerror(written ? errno : error);
    std::remove(temporary_.c_str());
    toRemove[0] = '\0';
    return false;
}

}  // namespace sntpquery
