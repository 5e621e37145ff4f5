// The lock and the side-by-side jobs over Windows' slim reader/writer lock and threads.
#include "platform/threads.h"

#include <windows.h>

#include <new>

namespace platform {

// The lock's bytes are sized for at most 64 bytes, so this check stops the build wherever an
// SRWLOCK would not fit in them.
static_assert(sizeof(SRWLOCK) <= 64, "the lock's storage holds an SRWLOCK");

// Placement new builds the SRWLOCK inside the object's own storage, and InitializeSRWLock leaves
// it unlocked; lock and unlock reinterpret those same bytes.
Mutex::Mutex() { InitializeSRWLock(new (storage_) SRWLOCK); }
// An SRW lock holds no system resource, so nothing is released here.
Mutex::~Mutex() {}
void Mutex::lock() { AcquireSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }
void Mutex::unlock() { ReleaseSRWLockExclusive(reinterpret_cast<SRWLOCK*>(storage_)); }

namespace {
DWORD WINAPI RunJob(void* job) {
    (*static_cast<const std::function<void()>*>(job))();
    return 0;
}
}  // namespace

void RunTogether(const std::vector<std::function<void()>>& jobs) {
    std::vector<HANDLE> threads;
    std::vector<const std::function<void()>*> here;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        // Job 0 always runs on the calling thread, as does any job whose thread cannot be created.
        // The pointers stay valid because every thread is waited for below before this returns.
        HANDLE thread = i == 0 ? nullptr
                               : CreateThread(nullptr, 0, RunJob,
                                              const_cast<std::function<void()>*>(&jobs[i]), 0,
                                              nullptr);
        if (thread == nullptr)
            here.push_back(&jobs[i]);
        else
            threads.push_back(thread);
    }
    for (const auto* job : here) (*job)();
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
}

}  // namespace platform
