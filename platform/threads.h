// A mutual-exclusion lock, and jobs run side by side on threads of their own, for code above the
// platform (the threads are the system's own, so that a job can watch its query's stop).
#pragma once

#include <functional>
#include <mutex>
#include <vector>

namespace platform {

// The one lock type of the library: std::mutex (the tool chain file picks MinGW's -posix
// compilers, which have it), held for a scope with Locked.
using Mutex = std::mutex;
using Locked = std::lock_guard<std::mutex>;

// Runs every job, each on a thread of its own (one alone on the calling thread), and returns when
// all have ended. A job must not throw.
void RunTogether(const std::vector<std::function<void()>>& jobs);

}  // namespace platform
