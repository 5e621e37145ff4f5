// What a query in the background needs of the system: a signal that one thread sets and others
// wait for in the system's own waits (a file descriptor or an event handle), and a thread that
// keeps the library loaded while it runs.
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

// Keeps the library loaded until the process ends (Linux: dlclose leaves it in place; Windows:
// nothing, each thread holds the module); false where the library is being unloaded or the
// process is ending.
bool StayLoaded();

// Starts `work(argument)` on a thread of its own that no one joins. While it runs, the library
// stays loaded (Windows: the thread holds a reference to the module and ends with
// FreeLibraryAndExitThread; Linux: the library is made to stay loaded until the process ends,
// since a thread cannot drop its own module's last reference and return). False when the system
// gives no thread.
bool StartDetached(void (*work)(void*), void* argument);

// How the system is to schedule the calling thread (one of the library's own) beside the host's:
// the thread that times the exchanges ahead of the others where the system lets a program raise
// a thread (Windows), the workers whose work may take its time behind them.
enum class ThreadRole { kTiming, kWorker };
void ScheduleThisThreadAs(ThreadRole role);

// A handler that every thread of the library's own (the loop's and its workers') runs as its last
// act: a library it used gives back what it kept for the thread (OpenSSL
// its state of the thread, which the system's clean-up at the thread's end would otherwise free
// while the process's end frees the rest). One handler; null for none.
inline std::atomic<void (*)()>& ThreadEndHandler() {
    static std::atomic<void (*)()> handler{nullptr};
    return handler;
}
inline void AtThreadEnd(void (*handler)()) { ThreadEndHandler().store(handler); }
inline void ThreadEnds() {
    if (void (*handler)() = ThreadEndHandler().load()) handler();
}

// Handlers for fork() where the system has it (POSIX pthread_atfork; nothing on Windows): before
// it in the forking thread, after it in the parent, and after it in the child, where only the
// forking thread exists.
void AtFork(void (*prepare)(), void (*parent)(), void (*child)());

// Whether this system has windows to post messages to (Windows), and the post: it does not wait
// for the window's thread, and a window that is gone takes nothing.
bool HasWindows();
void PostToWindow(std::uintptr_t window, std::uint32_t message, std::uintptr_t wParam,
                  std::intptr_t lParam);

}  // namespace platform
