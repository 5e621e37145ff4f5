// The lock and the side-by-side jobs over POSIX threads.
#include "platform/threads.h"

#include <pthread.h>

#include <new>

namespace platform {

static_assert(sizeof(pthread_mutex_t) <= 64, "the lock's storage holds a pthread_mutex_t");

// The pthread_mutex_t is constructed in place in storage_ and then given default attributes; the
// other three members reuse that same storage.
Mutex::Mutex() { pthread_mutex_init(new (storage_) pthread_mutex_t, nullptr); }
Mutex::~Mutex() { pthread_mutex_destroy(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Mutex::lock() { pthread_mutex_lock(reinterpret_cast<pthread_mutex_t*>(storage_)); }
void Mutex::unlock() { pthread_mutex_unlock(reinterpret_cast<pthread_mutex_t*>(storage_)); }

namespace {
// Thread entry for RunTogether: the argument points at one of the caller's jobs, which stays alive
// because RunTogether joins every thread before returning.
void* RunJob(void* job) {
    (*static_cast<const std::function<void()>*>(job))();
    return nullptr;
}
}  // namespace

void RunTogether(const std::vector<std::function<void()>>& jobs) {
    std::vector<pthread_t> threads;
    std::vector<const std::function<void()>*> here;
    for (std::size_t i = 0; i < jobs.size(); ++i) {
        pthread_t thread;
        // The first job runs here; so does any whose thread cannot be started.
        if (i == 0 || pthread_create(&thread, nullptr, RunJob,
                                     const_cast<std::function<void()>*>(&jobs[i])) != 0)
            here.push_back(&jobs[i]);
        else
            threads.push_back(thread);
    }
    // Runs only after every thread has been started, so these jobs overlap the others. With three
    // jobs where the third's thread fails, jobs 0 and 2 run here in turn while job 1 runs on its
    // own thread.
    for (const auto* job : here) (*job)();
    for (pthread_t thread : threads) pthread_join(thread, nullptr);
}

}  // namespace platform
