// The background query's signal (an eventfd), and the detached thread, over POSIX threads.
#include "platform/background.h"
#include "platform/unix/eventfd.h"

#include <dlfcn.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <new>

namespace platform {

Signal::Signal() {
    const int fd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    native_ = fd;
}

Signal::~Signal() {
    if (native_ != -1) close(static_cast<int>(native_));
}

void Signal::Set() {
    set_.store(true, std::memory_order_release);
    if (native_ == -1) return;
    // Never read: once written, it polls readable for good.
    RaiseEventCount(static_cast<int>(native_));
}

namespace {

std::int64_t NowMs() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

// Waits on the signal's descriptor; whether it is set.
bool WaitOn(const Signal& signal, int milliseconds) {
    const std::int64_t end = milliseconds < 0 ? 0 : NowMs() + milliseconds;
    for (;;) {
        if (signal.IsSet()) return true;
        int left = -1;
        if (milliseconds >= 0) {
            const std::int64_t rest = end - NowMs();
            if (rest <= 0) return false;
            left = static_cast<int>(rest);
        }
        if (signal.Native() == -1) {
            // No descriptor: the flag is looked at every 10 ms.
            const timespec step{0, 10 * 1000000L};
            nanosleep(&step, nullptr);
            continue;
        }
        pollfd p{static_cast<int>(signal.Native()), POLLIN, 0};
        poll(&p, 1, left);
    }
}

// Set when the library is unloaded or the process exits: no thread is started from then on.
std::atomic<bool> ending{false};
__attribute__((destructor)) void Ending() { ending.store(true); }

}  // namespace

bool Signal::Wait(int milliseconds) const { return WaitOn(*this, milliseconds); }

namespace {

struct Start {
    void (*work)(void*);
    void* argument;
};

void* RunDetached(void* start) {
    const Start s = *static_cast<Start*>(start);
    delete static_cast<Start*>(start);
    s.work(s.argument);
    ThreadEnds();
    return nullptr;
}

// The library stays loaded from its first background thread on: dlclose leaves it in place.
pthread_once_t pinned = PTHREAD_ONCE_INIT;
void Pin() {
    Dl_info info;
    if (dladdr(reinterpret_cast<void*>(&StartDetached), &info) != 0 && info.dli_fname != nullptr)
        dlopen(info.dli_fname, RTLD_NOW | RTLD_NOLOAD | RTLD_NODELETE);
}

}  // namespace

void ScheduleThisThreadAs(ThreadRole role) {
    // Only lowering is open to every program: the timing thread keeps the host's priority (the
    // kernel's receive times make its T4 whatever the scheduler does), a worker yields to it.
    if (role != ThreadRole::kWorker) return;
    const auto self = static_cast<id_t>(syscall(SYS_gettid));
    errno = 0;
    const int nice = getpriority(PRIO_PROCESS, self);
    if (errno == 0) setpriority(PRIO_PROCESS, self, std::min(nice + 5, 19));
}

bool StayLoaded() {
    // While the process exits, the library is not pinned (a dlopen then would run its
    // initialisers again).
    if (ending.load()) return false;
    pthread_once(&pinned, Pin);
    return true;
}

bool StartDetached(void (*work)(void*), void* argument) {
    // Nor is it given a new thread then.
    if (!StayLoaded()) return false;
    pthread_attr_t attributes;
    if (pthread_attr_init(&attributes) != 0) return false;
    pthread_attr_setdetachstate(&attributes, PTHREAD_CREATE_DETACHED);
    // The host's signals are for the host's threads: the worker starts with all of them blocked.
    sigset_t all, before;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &before);
    Start* start = new (std::nothrow) Start{work, argument};
    if (start == nullptr) {
        pthread_sigmask(SIG_SETMASK, &before, nullptr);
        pthread_attr_destroy(&attributes);
        return false;
    }
    pthread_t thread;
    const int failed = pthread_create(&thread, &attributes, RunDetached, start);
    pthread_sigmask(SIG_SETMASK, &before, nullptr);
    pthread_attr_destroy(&attributes);
    if (failed != 0) {
        delete start;
        return false;
    }
    return true;
}

}  // namespace platform

namespace platform {

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

bool HasWindows() { return false; }
void PostToWindow(std::uintptr_t, std::uint32_t, std::uintptr_t, std::intptr_t) {}

}  // namespace platform
