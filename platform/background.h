// What a query in the background needs of the system: a signal that one thread sets and others
// wait for in the system's own waits (a file descriptor or an event handle), how its threads are
// scheduled, and a window to post its end to. Its threads themselves are the process's
// (platform/process.h).
#pragma once

#include <atomic>
#include <cstdint>

namespace platform {

// Set once, by any thread; stays set. Its object (an eventfd that polls readable, a manual-reset
// event) is ready from the moment it is set, for the system's waits and event loops.
class Signal {
public:
    Signal();
    ~Signal();
    Signal(const Signal&) = delete;
    Signal& operator=(const Signal&) = delete;
    // Whether the system gave the object (it is -1 otherwise, and Set only sets the flag).
    bool Made() const { return native_ != -1; }
    void Set();
    bool IsSet() const { return set_.load(std::memory_order_acquire); }
    // Waits up to `milliseconds` (negative: no limit) until it is set; whether it is.
    bool Wait(int milliseconds) const;
    // The file descriptor or HANDLE, -1 where none was made.
    std::intptr_t Native() const { return native_; }

private:
    std::intptr_t native_ = -1;
    std::atomic<bool> set_{false};
};

// How the system is to schedule the calling thread (one of the library's own) beside the host's:
// the thread that times the exchanges ahead of the others where the system lets a program raise
// a thread (Windows), the workers whose work may take its time behind them.
enum class ThreadRole { kTiming, kWorker };
void ScheduleThisThreadAs(ThreadRole role);

// Whether this system has windows to post messages to (Windows), and the post: it does not wait
// for the window's thread, and a window that is gone takes nothing.
bool HasWindows();
void PostToWindow(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam);

}  // namespace platform
