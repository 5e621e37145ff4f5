// The trusted authorities' files on Windows (paths in the process's ANSI code page, as the DLL's
// callers pass them), and the system's store of trusted root authorities ("ROOT", through
// crypt32). A path is opened with CreateFile and read only where it is a file on a disk
// (GetFileType): a pipe or a device named as trust is refused, and one in a folder passed over.
#include "platform/files.h"

#include <windows.h>
#include <wincrypt.h>

#include <algorithm>

namespace platform::files {

namespace {

// Each early return in Identify and ReadTrustPath closes its file through this owner;
// INVALID_HANDLE_VALUE, which a failed open returns, is never closed. Copying is deleted so one
// handle cannot be closed twice.
class Handle {
public:
    explicit Handle(HANDLE h) : h_(h) {}
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    ~Handle() {
        if (h_ != INVALID_HANDLE_VALUE) CloseHandle(h_);
    }
    HANDLE get() const { return h_; }

private:
    HANDLE h_;
};

std::int64_t Join(DWORD high, DWORD low) {
    // For example, high 1 and low 5 give 0x100000005, that is 4294967301.
    return static_cast<std::int64_t>((static_cast<std::uint64_t>(high) << 32) | low);
}

// Two ids of the same path differ wherever the volume, file index, size, last write time or
// attributes changed, so a rewritten or replaced file reads as different.
FileId IdOf(const std::string& name, const BY_HANDLE_FILE_INFORMATION& info) {
    FileId id;
    id.name = name;
    id.values[0] = info.dwVolumeSerialNumber;
    id.values[1] = Join(info.nFileIndexHigh, info.nFileIndexLow);
    id.values[2] = Join(info.nFileSizeHigh, info.nFileSizeLow);
    id.values[3] = Join(info.ftLastWriteTime.dwHighDateTime, info.ftLastWriteTime.dwLowDateTime);
    id.values[4] = info.dwFileAttributes;
    id.folder = (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
    return id;
}

void SystemWords(net::SystemError& error, DWORD code, const std::string& path) {
    char text[256];
    // Trailing CR, LF and periods are trimmed so the words fit after "path: "; where the system
    // has no text, n is 0 and "error <code>" is used instead.
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr,
                             code, 0, text, sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == '.')) --n;
    error.code = static_cast<int>(code);
    error.text = path + ": " + (n > 0 ? std::string(text, n) : "error " + std::to_string(code));
}

// Opened for reading, shared with writers; a folder opens too (to be told apart by its attributes).
HANDLE OpenForReading(const std::string& path) {
    // FILE_FLAG_BACKUP_SEMANTICS is what lets CreateFile open a folder; sharing write and delete
    // lets others change or replace the file while it is open here.
    return CreateFileA(path.c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                       nullptr, OPEN_EXISTING, FILE_FLAG_BACKUP_SEMANTICS, nullptr);
}

bool IsFolder(const BY_HANDLE_FILE_INFORMATION& info) {
    return (info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0;
}

Read ReadWhole(HANDLE file, std::string& text, const std::function<bool()>& stopping,
               net::SystemError& error) {
    char buffer[65536];
    for (;;) {
        // The stop is checked before each 64 KiB read, so it is seen within one read.
        if (stopping()) return Read::kTimeout;
        DWORD got = 0;
        if (!ReadFile(file, buffer, sizeof buffer, &got, nullptr)) {
            SystemWords(error, GetLastError(), "");
            return Read::kFailed;
        }
        // A successful read of zero bytes is the end of the file.
        if (got == 0) return Read::kOk;
        // TooLong is asked with the text so far and the next chunk's size before anything is
        // appended.
        if (TooLong(text, got, error)) return Read::kFailed;
        text.append(buffer, got);
    }
}

}  // namespace

bool Identify(const std::string& path, FileId& id) {
    const Handle file(OpenForReading(path));
    BY_HANDLE_FILE_INFORMATION info;
    if (file.get() == INVALID_HANDLE_VALUE || !GetFileInformationByHandle(file.get(), &info))
        return false;
    id = IdOf(path, info);
    return true;
}

Read ReadTrustPath(const std::string& path, const std::function<bool()>& stopping,
                   std::vector<FileId>& fingerprint,
                   const std::function<bool(const std::string& text)>* each,
                   net::SystemError& error) {
    // Cleared first: on failure before the open succeeds, the fingerprint is left empty.
    fingerprint.clear();
    const Handle file(OpenForReading(path));
    if (file.get() == INVALID_HANDLE_VALUE) {
        SystemWords(error, GetLastError(), path);
        return Read::kFailed;
    }
    BY_HANDLE_FILE_INFORMATION info;
    // Pipes, consoles and other non-disk handles are refused; the code is 0 because this is no
    // system error.
    if (GetFileType(file.get()) != FILE_TYPE_DISK ||
        !GetFileInformationByHandle(file.get(), &info)) {
        error.code = 0;
        error.text = path + ": not a regular file or folder";
        return Read::kFailed;
    }
    // The path's own entry, with an empty name, always comes first; a folder's files follow.
    fingerprint.push_back(IdOf("", info));
    if (!IsFolder(info)) {
        // With no callback only the fingerprint is wanted, and the file's contents are not read.
        if (each == nullptr) return Read::kOk;
        std::string text;
        const Read read = ReadWhole(file.get(), text, stopping, error);
        // ReadWhole describes its error with an empty path, giving ": <words>"; the path in front
        // makes "path: <words>".
        if (read == Read::kFailed) error.text = path + error.text;
        if (read != Read::kOk) return read;
        // A callback that returns false ends the read as kTimeout, the same result as a stop.
        return (*each)(text) ? Read::kOk : Read::kTimeout;
    }
    std::string folder = path;
    // For example, "C:\certs" becomes "C:\certs\" and is searched as "C:\certs\*".
    if (!folder.empty() && folder.back() != '\\' && folder.back() != '/') folder += '\\';
    WIN32_FIND_DATAA found;
    HANDLE search = FindFirstFileA((folder + "*").c_str(), &found);
    if (search == INVALID_HANDLE_VALUE) {
        const DWORD code = GetLastError();
        if (code == ERROR_FILE_NOT_FOUND) return Read::kOk;  // an empty folder
        SystemWords(error, code, path);
        return Read::kFailed;
    }
    Read result = Read::kOk;
    do {
        if (stopping()) {
            result = Read::kTimeout;
            break;
        }
        if (found.cFileName[0] == '.' || (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0)
            continue;  // ".", "..", hidden files, and folders
        const Handle one(OpenForReading(folder + found.cFileName));
        BY_HANDLE_FILE_INFORMATION oneInfo;
        // A file that cannot be opened, is no disk file or is a folder is skipped and adds no
        // entry.
        if (one.get() == INVALID_HANDLE_VALUE || GetFileType(one.get()) != FILE_TYPE_DISK ||
            !GetFileInformationByHandle(one.get(), &oneInfo) || IsFolder(oneInfo))
            continue;
        fingerprint.push_back(IdOf(found.cFileName, oneInfo));
        if (each == nullptr) continue;
        std::string text;
        net::SystemError ignored;
        // A failed read is not reported: the file keeps its fingerprint entry, its text is not
        // passed on, and the scan goes on.
        const Read read = ReadWhole(one.get(), text, stopping, ignored);
        if (read == Read::kTimeout || (read == Read::kOk && !(*each)(text))) {
            result = Read::kTimeout;
            break;
        }
    } while (FindNextFileA(search, &found));
    FindClose(search);
    // Sorting from the second entry keeps the folder's own entry first, and ordering by name makes
    // the fingerprint independent of the order FindNextFile returns.
    std::sort(fingerprint.begin() + 1, fingerprint.end(),
              [](const FileId& a, const FileId& b) { return a.name < b.name; });
    return result;
}

bool HasSystemStore() { return true; }

bool SystemStoreCertificates(std::vector<std::vector<std::uint8_t>>& certificates,
                             net::SystemError& error) {
    certificates.clear();
    HCERTSTORE store = CertOpenSystemStoreW(0, L"ROOT");
    if (store == nullptr) {
        SystemWords(error, GetLastError(), "the system's store ROOT");
        return false;
    }
    // Passing the previous context to CertEnumCertificatesInStore frees it, so no context is left
    // to free once the loop ends; each certificate's encoded bytes are copied out.
    for (PCCERT_CONTEXT c = CertEnumCertificatesInStore(store, nullptr); c != nullptr;
         c = CertEnumCertificatesInStore(store, c))
        certificates.emplace_back(c->pbCertEncoded, c->pbCertEncoded + c->cbCertEncoded);
    // The store is closed only after every certificate has been copied, so the returned bytes do
    // not depend on it.
    CertCloseStore(store, 0);
    return true;
}

}  // namespace platform::files
