// The process's life as the library meets it, in one place: threads of the library's own that
// no one joins, a thread's end, fork(), and the library's unload.
#pragma once

#include <atomic>

namespace platform {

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

// A handler that every thread of the library's own (the loop's and its workers') runs as its last
// act: a library it used gives back what it kept for the thread (OpenSSL its state of the thread,
// which the system's clean-up at the thread's end would otherwise free while the process's end
// frees the rest). One handler; null for none.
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

// The handler runs when the library is unloaded (FreeLibrary, dlclose; on POSIX systems also as
// the process ends, which a shared object cannot tell apart). It must make no start-up or clean-up
// call of Windows Sockets. It frees what it may (not while a call of another thread may still use
// it) and returns whether it freed it all.
void SetUnloadHandler(bool (*handler)());

// A second handler, run as the library is unloaded after the library's handler freed its state,
// as the last act: a library linked into it frees its own state (the DLL's OpenSSL, its
// clean-up). On POSIX systems it runs as the first one does. One handler; null for none.
void AtUnload(void (*handler)());

}  // namespace platform
