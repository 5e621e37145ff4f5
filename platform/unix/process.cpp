// The process's life on POSIX systems: threads of the library's own that no one joins (started
// with every signal blocked, the library pinned from the first one on), fork()'s handlers, and the
// unload handlers, which run when the shared object is unloaded. A shared object cannot tell
// dlclose from the end of the process, so they run at exit too, where other threads may still be
// inside the library: the library's handler itself tells whether anything may be freed.
#include "platform/process.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>

#include <new>

namespace platform {

namespace {

// Set when the library is unloaded or the process exits: no thread is started from then on.
std::atomic<bool> ending{false};
__attribute__((destructor)) void Ending() { ending.store(true); }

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

bool (*unloadHandler)() = nullptr;
void (*lastHandler)() = nullptr;

__attribute__((destructor)) void RunUnloadHandlers() {
    if (unloadHandler != nullptr && !unloadHandler()) return;
    if (lastHandler != nullptr) lastHandler();
}

}  // namespace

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

void AtFork(void (*prepare)(), void (*parent)(), void (*child)()) {
    pthread_atfork(prepare, parent, child);
}

void SetUnloadHandler(bool (*handler)()) { unloadHandler = handler; }
void AtUnload(void (*handler)()) { lastHandler = handler; }

}  // namespace platform
