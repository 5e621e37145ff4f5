// The side-by-side jobs over Windows' threads.
#include "platform/threads.h"
#include "platform/background.h"

#include <windows.h>

#include <new>

namespace platform {

namespace {
// A job of a query in the background watches the same stop as the thread that started it; a
// job that is stopped ends there, and the starting thread throws Stopped once all have ended.
struct Job {
    const std::function<void()>* work;
    const Signal* stop;
};

DWORD WINAPI RunJob(void* job) {
    const Job& j = *static_cast<const Job*>(job);
    RunWatching(*j.work, j.stop);
    ThreadEnds();
    return 0;
}
}  // namespace

void RunTogether(const std::vector<std::function<void()>>& jobs) {
    std::vector<Job> all;
    all.reserve(jobs.size());
    for (const auto& work : jobs) all.push_back(Job{&work, WatchedStop()});
    std::vector<HANDLE> threads;
    std::vector<const Job*> here;
    for (std::size_t i = 0; i < all.size(); ++i) {
        HANDLE thread = i == 0 ? nullptr : CreateThread(nullptr, 0, RunJob, &all[i], 0, nullptr);
        if (thread == nullptr)
            here.push_back(&all[i]);
        else
            threads.push_back(thread);
    }
    for (const Job* job : here) RunWatching(*job->work, job->stop);
    for (HANDLE thread : threads) {
        WaitForSingleObject(thread, INFINITE);
        CloseHandle(thread);
    }
    ThrowIfStopped();
}

}  // namespace platform
