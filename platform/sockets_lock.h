// Windows Sockets counts its start-ups per process, and the clean-up that brings the count to
// zero closes every socket of the process: a start-up on one thread that runs while another
// thread's last clean-up is still closing would lose the socket it makes next (seen under Wine as
// WSAENOTSOCK in one of eight queries started at once). Every start-up and clean-up of the library's
// own (QueryServer's and the extended query's) runs under this one lock, so that none overlaps
// another.
#pragma once

#include <mutex>

namespace platform {

inline std::mutex& SocketsStartupLock() {
    static std::mutex* lock = new std::mutex;  // never destroyed: used up to the unload
    return *lock;
}

}  // namespace platform
