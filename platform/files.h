// What the key establishment reads of the file system and of the system's certificate store: the
// trusted certificate authorities that a caller names (a PEM file or a folder of them), read so
// that the reading is bounded (only regular files are read: a FIFO or a device named as trust is
// refused, and one in a folder passed over; each opened without waiting, every read within the
// caller's limit), with a fingerprint that tells whether they changed since they were read; and
// where the system keeps its own trusted authorities in a store of its own (Windows' "ROOT"), its
// certificates.
#pragma once

#include <algorithm>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "platform/net.h"

namespace platform::files {

// One file's identity as far as a change shows: its name within the folder read ("" for the path
// itself), and what the system tells of it (device, file number, size, times of change).
struct FileId {
    std::string name;
    std::int64_t values[5] = {};
    bool folder = false;
    bool operator==(const FileId& o) const {
        return name == o.name && std::equal(values, values + 5, o.values);
    }
};

enum class Read { kOk, kFailed, kTimeout };

// The identity of `path` alone (a file or folder, not what is in it); false where it is not there.
bool Identify(const std::string& path, FileId& id);

// The fingerprint of `path` (itself, and for a folder each regular file in it, by name), and with
// `each` set the text of each regular file passed to it in turn (a file that cannot be read in a
// folder is passed over; the path itself must be read). `stopping` is asked between reads: true
// ends the reading as kTimeout (the limit passed, or the process is ending), as does `each`
// returning false. kFailed with `error` naming the path where it is neither a regular file nor a
// folder, or cannot be opened or read, or a file is longer than kMostTrustBytes.
constexpr std::size_t kMostTrustBytes = 64u << 20;
// Whether `got` more bytes make `text` longer than that; the words then say so (after the path).
inline bool TooLong(const std::string& text, std::size_t got, net::SystemError& error) {
    if (text.size() + got <= kMostTrustBytes) return false;
    error.code = 0;
    error.text = ": more than " + std::to_string(kMostTrustBytes >> 20) + " MiB of certificates";
    return true;
}
Read ReadTrustPath(const std::string& path, const std::function<bool()>& stopping,
                   std::vector<FileId>& fingerprint,
                   const std::function<bool(const std::string& text)>* each,
                   net::SystemError& error);

// Whether the system keeps its trusted authorities in a store of its own (Windows), read with
// SystemStoreCertificates; elsewhere they are files that the TLS library knows where to find.
bool HasSystemStore();
// The certificates (DER) of the system's store of trusted root authorities; false with the
// system's words where the store cannot be opened.
bool SystemStoreCertificates(std::vector<std::vector<std::uint8_t>>& certificates,
                             net::SystemError& error);

}  // namespace platform::files
