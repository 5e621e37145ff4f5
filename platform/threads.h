// A mutual-exclusion lock, and jobs run side by side on threads of their own, for code above the
// platform (the MinGW tool chain here has no std::mutex or std::thread).
#pragma once

#include <functional>
#include <vector>

namespace platform {

class Mutex {
public:
    Mutex();
    ~Mutex();
    Mutex(const Mutex&) = delete;
    Mutex& operator=(const Mutex&) = delete;
    void lock();
    void unlock();

private:
    alignas(16) unsigned char storage_[64];
};

// Holds a lock for the length of a scope.
class Locked {
public:
    explicit Locked(Mutex& mutex) : mutex_(mutex) { mutex_.lock(); }
    ~Locked() { mutex_.unlock(); }
    Locked(const Locked&) = delete;
    Locked& operator=(const Locked&) = delete;

private:
    Mutex& mutex_;
};

// Runs every job, each on a thread of its own (one alone on the calling thread), and returns when
// all have ended. A job must not throw.
void RunTogether(const std::vector<std::function<void()>>& jobs);

}  // namespace platform
