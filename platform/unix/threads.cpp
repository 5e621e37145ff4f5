// The side-by-side jobs over POSIX threads.
#include "platform/threads.h"
#include "platform/background.h"

#include <pthread.h>

#include <new>

namespace platform {

namespace {
// A job of a query in the background watches the same stop as the thread that started it; a
// job that is stopped ends there, and the starting thread throws Stopped once all have ended.
struct Job {
    const std::function<void()>* work;
    const Signal* stop;
};

void* RunJob(void* job) {
    const Job& j = *static_cast<const Job*>(job);
    RunWatching(*j.work, j.stop);
    ThreadEnds();
    return nullptr;
}
}  // namespace

void RunTogether(const std::vector<std::function<void()>>& jobs) {
    std::vector<Job> all;
    all.reserve(jobs.size());
    for (const auto& work : jobs) all.push_back(Job{&work, WatchedStop()});
    std::vector<pthread_t> threads;
    std::vector<const Job*> here;
    for (std::size_t i = 0; i < all.size(); ++i) {
        pthread_t thread;
        // The first job runs here; so does any whose thread cannot be started.
        if (i == 0 || pthread_create(&thread, nullptr, RunJob, &all[i]) != 0)
            here.push_back(&all[i]);
        else
            threads.push_back(thread);
    }
    for (const Job* job : here) RunWatching(*job->work, job->stop);
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
    ThrowIfStopped();
}

}  // namespace platform
