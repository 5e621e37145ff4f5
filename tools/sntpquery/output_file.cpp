// sntpquery --output: the new file, and its rename into place.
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
#include <process.h>
#else
#include <unistd.h>
#endif

#include "tools/sntpquery/settings.h"

namespace sntpquery {

namespace {

#ifdef _WIN32
constexpr const char* kSeparators = "/\\";
int ProcessId() { return _getpid(); }
int Dup(int fd) { return _dup(fd); }
void Dup2(int from, int to) { _dup2(from, to); }
void Close(int fd) { _close(fd); }
int Open(const char* path) {
    return _open(path, _O_WRONLY | _O_CREAT | _O_EXCL | _O_BINARY, _S_IREAD | _S_IWRITE);
}
bool Sync(int fd) { return _commit(fd) == 0; }
void Unlink(const char* path) { _unlink(path); }
bool Replace(const char* from, const char* to) {
    return MoveFileExA(from, to, MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH) != 0;
}
#else
constexpr const char* kSeparators = "/";
int ProcessId() { return static_cast<int>(getpid()); }
int Dup(int fd) { return dup(fd); }
void Dup2(int from, int to) { dup2(from, to); }
void Close(int fd) { close(fd); }
// Readable by everyone, as any file the tool's user would write (the umask applies): the
// collector runs as a user of its own.
int Open(const char* path) { return open(path, O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644); }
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
    temporary_ = folder + "." + name + "." + std::to_string(ProcessId()) + ".tmp";
    std::snprintf(toRemove, sizeof toRemove, "%s", temporary_.c_str());
    std::fflush(stdout);
    saved_ = Dup(1);
    const int fd = Open(temporary_.c_str());
    if (fd < 0 || saved_ < 0) {
        std::fprintf(stderr, "sntpquery: cannot write %s: %s\n", path_.c_str(),
                     std::strerror(errno));
        return false;
    }
    std::signal(SIGTERM, Interrupted);
    std::signal(SIGINT, Interrupted);
#ifdef SIGHUP
    std::signal(SIGHUP, Interrupted);
#endif
    Dup2(fd, 1);
    Close(fd);
    return true;
}

int OutputFile::Finish(int status) {
    const bool written = std::fflush(stdout) == 0 && !std::ferror(stdout) && Sync(1);
    Dup2(saved_, 1);
    Close(saved_);
    if (written && Replace(temporary_.c_str(), path_.c_str())) {
        toRemove[0] = '\0';
        return status;
    }
    std::fprintf(stderr, "sntpquery: cannot write %s: %s\n", path_.c_str(), std::strerror(errno));
    std::remove(temporary_.c_str());
    toRemove[0] = '\0';
    return kCannotWrite;
}

}  // namespace sntpquery
