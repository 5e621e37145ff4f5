// The trusted authorities' files on POSIX: opened with O_NONBLOCK (a FIFO's open would wait for a
// writer), checked with fstat, a folder read through its descriptor. The system's authorities are
// files here: there is no store of the system's own.
#include "platform/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>

namespace platform::files {

namespace {

// Owns one descriptor and closes it when the scope ends; a negative value (a failed open) is held
// but never closed.
class Descriptor {
public:
    explicit Descriptor(int fd) : fd_(fd) {}
    Descriptor(const Descriptor&) = delete;
    Descriptor& operator=(const Descriptor&) = delete;
    ~Descriptor() {
        if (fd_ >= 0) close(fd_);
    }
    int get() const { return fd_; }

private:
    int fd_;
};

// The fingerprint of one file: device, inode, size, and modification and change times in
// nanoseconds; a change in any of them means the path is read again. For example, a modification
// time of 5 s and 20 ns gives 5000000020.
FileId IdOf(const std::string& name, const struct stat& info) {
    FileId id;
    id.name = name;
    id.values[0] = static_cast<std::int64_t>(info.st_dev);
    id.values[1] = static_cast<std::int64_t>(info.st_ino);
    id.values[2] = static_cast<std::int64_t>(info.st_size);
    id.values[3] = static_cast<std::int64_t>(info.st_mtim.tv_sec) * 1000000000 + info.st_mtim.tv_nsec;
    id.values[4] = static_cast<std::int64_t>(info.st_ctim.tv_sec) * 1000000000 + info.st_ctim.tv_nsec;
    id.folder = S_ISDIR(info.st_mode);
    return id;
}

// With an empty path the text starts ": ", so a caller can put the path in front of it later.
void SystemWords(net::SystemError& error, int code, const std::string& path) {
    char text[256];
    error.code = code;
    error.text = path + ": " + strerror_r(code, text, sizeof text);
}

// `folder` is AT_FDCWD for a path as given, or a folder's descriptor for one of its entries.
int OpenForReading(int folder, const char* name) {
    return openat(folder, name, O_RDONLY | O_NONBLOCK | O_CLOEXEC | O_NOCTTY);
}

// Reads an opened regular file whole onto `text`.
Read ReadWhole(int fd, std::string& text, const std::function<bool()>& stopping,
               net::SystemError& error) {
    // Reads until read() returns 0 (end of file), checking `stopping` before each read; TooLong is
    // asked before each append, so the text never grows past its limit.
    char buffer[65536];
    for (;;) {
        if (stopping()) return Read::kTimeout;
        const ssize_t got = read(fd, buffer, sizeof buffer);
        if (got == 0) return Read::kOk;
        if (got < 0) {
            if (errno == EINTR) continue;
            SystemWords(error, errno, "");
            return Read::kFailed;
        }
        if (TooLong(text, static_cast<std::size_t>(got), error)) return Read::kFailed;
        text.append(buffer, static_cast<std::size_t>(got));
    }
}

}  // namespace

bool Identify(const std::string& path, FileId& id) {
    struct stat info;
    if (stat(path.c_str(), &info) != 0) return false;
    id = IdOf(path, info);
    return true;
}

Read ReadTrustPath(const std::string& path, const std::function<bool()>& stopping,
                   std::vector<FileId>& fingerprint,
                   const std::function<bool(const std::string& text)>* each,
                   net::SystemError& error) {
    // The first fingerprint entry is the path itself, with an empty name; a folder's files come
    // after it.
    fingerprint.clear();
    const Descriptor fd(OpenForReading(AT_FDCWD, path.c_str()));
    struct stat info;
    if (fd.get() < 0 || fstat(fd.get(), &info) != 0) {
        SystemWords(error, errno, path);
        return Read::kFailed;
    }
    fingerprint.push_back(IdOf("", info));
    if (S_ISREG(info.st_mode)) {
        if (each == nullptr) return Read::kOk;
        std::string text;
        const Read read = ReadWhole(fd.get(), text, stopping, error);
        // ReadWhole described the failure with an empty path, so this puts the path before ":
        // words".
        if (read == Read::kFailed) error.text = path + error.text;
        if (read != Read::kOk) return read;
        // A handler that refuses the text stops the reading, and that is reported as kTimeout.
        return (*each)(text) ? Read::kOk : Read::kTimeout;
    }
    if (!S_ISDIR(info.st_mode)) {
        error.code = 0;
        error.text = path + ": not a regular file or folder";
        return Read::kFailed;
    }
    // fdopendir takes over the descriptor it is given, and closedir closes it, so a copy goes to
    // it; the original stays open for fstatat and openat below and is closed by its Descriptor.
    const int folderFd = dup(fd.get());
    DIR* folder = folderFd >= 0 ? fdopendir(folderFd) : nullptr;
    if (folder == nullptr) {
        SystemWords(error, errno, path);
        // fdopendir failed, so the copy was never taken over and is closed here.
        if (folderFd >= 0) close(folderFd);
        return Read::kFailed;
    }
    std::unique_ptr<DIR, int (*)(DIR*)> closer(folder, closedir);
    while (const dirent* entry = readdir(folder)) {
        if (stopping()) return Read::kTimeout;
        if (entry->d_name[0] == '.') continue;  // ".", "..", and hidden files
        struct stat file;
        // Links are followed, as in the system's own folder of certificates.
        if (fstatat(fd.get(), entry->d_name, &file, 0) != 0 || !S_ISREG(file.st_mode)) continue;
        fingerprint.push_back(IdOf(entry->d_name, file));
        if (each == nullptr) continue;
        const Descriptor one(OpenForReading(fd.get(), entry->d_name));
        // Checked again once opened: the entry may have changed since fstatat, and only a regular
        // file is read.
        if (one.get() < 0 || fstat(one.get(), &file) != 0 || !S_ISREG(file.st_mode)) continue;
        std::string text;
        // A file that cannot be read is skipped and its error dropped; only a stop ends the walk.
        net::SystemError ignored;
        const Read read = ReadWhole(one.get(), text, stopping, ignored);
        if (read == Read::kTimeout) return read;
        if (read == Read::kOk && !(*each)(text)) return Read::kTimeout;
    }
    // Sorted by name so that the order readdir happens to give does not change the fingerprint;
    // the folder's own entry stays first.
    std::sort(fingerprint.begin() + 1, fingerprint.end(),
              [](const FileId& a, const FileId& b) { return a.name < b.name; });
    return Read::kOk;
}

bool HasSystemStore() { return false; }

// Always fails, with code 0, since HasSystemStore is false here.
bool SystemStoreCertificates(std::vector<std::vector<std::uint8_t>>&, net::SystemError& error) {
    error.code = 0;
    error.text = "the system keeps no store of certificates of its own";
    return false;
}

}  // namespace platform::files
